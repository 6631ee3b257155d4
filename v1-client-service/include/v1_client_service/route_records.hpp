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

namespace quorvan::v1_client_service {

// One response-time measurement.
struct Sample {
  float ms = 0;
  std::uint32_t count = 0;
  std::uint64_t at = 0;  // Unix seconds
  bool response_timing = false;
  std::vector<float> recent;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// What was measured for one destination prefix.
struct PrefixEvidence {
  std::optional<Sample> direct;
  std::map<std::string, Sample> via;  // by exit key
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> location_contradicted_at;
  friend bool operator==(const PrefixEvidence&, const PrefixEvidence&) = default;
};

inline constexpr std::uint32_t kEvidenceStoreVersion = 2;

struct EvidenceStore {
  std::uint32_t version = kEvidenceStoreVersion;
  std::map<std::string, PrefixEvidence> prefixes;  // by prefix key
  friend bool operator==(const EvidenceStore&, const EvidenceStore&) = default;
};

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

inline constexpr std::size_t kMaxEvidencePrefixes = 4096;
inline constexpr std::size_t kWarmExitsFileLimit = 65536;
inline constexpr std::uint64_t kWarmExitWindow = 1'209'600;  // 14 days

// Version 2, no prefixes.
EvidenceStore new_evidence_store();

// The whole file's content into one store, or the first reading rule it breaks.
base::Result<EvidenceStore> read_evidence_store(std::string_view bytes);
base::Result<WarmExits> read_warm_exits(std::string_view bytes);

// Cleans samples, exits and prefixes against `now` (Unix seconds).
void sanitize_route_evidence(EvidenceStore& store, std::uint64_t now);
// Cleans, then keeps the 4,096 most recently updated prefixes.
void prune_routing_evidence(EvidenceStore& store, std::uint64_t now);
// Drops stale and far-future exits, keeps 8 exits a game and 32 games.
void prune_warm_exits(WarmExits& store, std::uint64_t now);

// A read store cleaned against `now`, or the empty store when the bytes are refused or hold
// another version.
EvidenceStore decode_route_evidence(std::string_view bytes, std::uint64_t now);
WarmExits decode_warm_exits(std::string_view bytes, std::uint64_t now);

// Compact JSON text of a store; warm exits are always written as version 1.
std::string encode_route_evidence(const EvidenceStore& store);
// The text within `budget` bytes, dropping the oldest prefixes as needed.
std::string encode_route_evidence_within(const EvidenceStore& store, std::size_t budget);
std::string encode_warm_exits(const WarmExits& store);

// Warm exit order: later day of last use first, then more sessions, then the smaller key.
bool warm_exit_before(std::string_view a_key, const Use& a, std::string_view b_key, const Use& b);
// The keys of the game's first `count` exits used within the last 14 days, in warm exit order.
std::vector<std::string> rank_warm_exits(const WarmExits& store, std::string_view game,
                                         std::uint64_t now, std::size_t count);

}  // namespace quorvan::v1_client_service
