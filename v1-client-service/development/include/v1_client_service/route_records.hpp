#pragma once

// The routing evidence and warm-exit records the development route task keeps between runs
// ("route-evidence.json" and "warm-exits.json"): their readers, the clean-up applied after a
// read, and their writers. A file that cannot be read, or holds another version, gives the empty
// store, so a damaged file costs the gathered evidence and nothing else.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "v1_data_plane/routing/routing_evidence.hpp"

namespace quorvan::v1_client_service {

// The evidence store is the routing engine's own; the route task only loads and saves it.
using v1_data_plane::EvidenceStore;
using v1_data_plane::kEvidenceStoreVersion;
using v1_data_plane::kMaxEvidencePrefixes;
using v1_data_plane::PrefixEvidence;
using v1_data_plane::Sample;

using v1_data_plane::decode_route_evidence;
using v1_data_plane::encode_route_evidence;
using v1_data_plane::encode_route_evidence_within;
using v1_data_plane::new_evidence_store;
using v1_data_plane::prune_routing_evidence;
using v1_data_plane::read_evidence_store;
using v1_data_plane::sanitize_route_evidence;

// The use record of one exit for one game.
struct Use {
  std::uint64_t last_used = 0;  // Unix seconds
  std::uint32_t sessions = 0;
  friend bool operator==(const Use&, const Use&) = default;
};

inline constexpr std::uint32_t kWarmExitsVersion = 1;

struct WarmExits {
  std::uint32_t version = kWarmExitsVersion;
  std::map<std::string, std::map<std::string, Use>> games;  // game key -> exit key -> use
  friend bool operator==(const WarmExits&, const WarmExits&) = default;
};

inline constexpr std::size_t kWarmExitsFileLimit = 65536;
inline constexpr std::uint64_t kWarmExitWindow = 1'209'600;  // 14 days

base::Result<WarmExits> read_warm_exits(std::string_view bytes);

// Drops stale and far-future exits, keeps 8 exits a game and 32 games.
void prune_warm_exits(WarmExits& store, std::uint64_t now);

// A game slug or exit identifier the history keeps: 1 to 32 of a-z, 0-9, "_" and "-".
bool is_history_key(std::string_view key);

// One more session at `now` for each valid exit of a valid game, then the rules above.
void record_warm_exit_use(WarmExits& store, std::string_view game,
                          const std::vector<std::string>& exits, std::uint64_t now);

// Invalid keys are dropped, then the rules above applied.
WarmExits decode_warm_exits(std::string_view bytes, std::uint64_t now);

// Warm exits are always written as version 1.
std::string encode_warm_exits(const WarmExits& store);

// Warm exit order: later day of last use first, then more sessions, then the smaller key.
bool warm_exit_before(std::string_view a_key, const Use& a, std::string_view b_key, const Use& b);
// The keys of the game's first `count` exits used within the last 14 days, in warm exit order.
std::vector<std::string> rank_warm_exits(const WarmExits& store, std::string_view game,
                                         std::uint64_t now, std::size_t count);

}  // namespace quorvan::v1_client_service
