#pragma once

// The routing evidence store: per destination of a game, the round-trip times measured straight
// from the client ("direct") and through each exit relay ("via"). Destinations are keyed by a
// digest of their address text, so the store (and "route-evidence.json") never holds an address.
// Not synchronised: its owner keeps it under its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"

namespace quorvan::v1_data_plane {

// A smoothed round-trip series.
struct Sample {
  float ms = 0;
  std::uint32_t count = 0;
  std::uint64_t at = 0;  // Unix seconds
  bool response_timing = false;
  std::vector<float> recent;  // last raw values, oldest first
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Exit id to sample, ascending byte order; transparent so lookups go by view.
using ViaSamples = std::map<std::string, Sample, std::less<>>;

struct PrefixEvidence {
  std::optional<Sample> direct;
  ViaSamples via;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> location_contradicted_at;
  friend bool operator==(const PrefixEvidence&, const PrefixEvidence&) = default;
};

inline constexpr std::uint32_t kEvidenceStoreVersion = 2;
inline constexpr std::size_t kMaxEvidencePrefixes = 4096;
inline constexpr std::size_t kMaxViaSamples = 12;
inline constexpr std::size_t kMaxRecentValues = 8;
inline constexpr std::size_t kEvidenceKeyLength = 69;
inline constexpr float kEvidenceMsLimit = 1500;

struct EvidenceStore {
  std::uint32_t version = kEvidenceStoreVersion;
  std::map<std::string, PrefixEvidence, std::less<>> prefixes;  // by evidence key
  friend bool operator==(const EvidenceStore&, const EvidenceStore&) = default;
};

// "dest-" and the lowercase hex SHA-256 of the address text (IPv4-mapped as IPv4, IPv6 in its
// compressed lowercase form). Fixed storage: computing a key never allocates.
using EvidenceKey = std::array<char, kEvidenceKeyLength>;
EvidenceKey evidence_key_of(const api_types::IpAddress& destination);
std::string evidence_key(const api_types::IpAddress& destination);
// The canonical text the key is a digest of (written into `out`, returns its length).
std::size_t destination_text(const api_types::IpAddress& destination, std::array<char, 46>& out);

// Version 2, no destinations.
EvidenceStore new_evidence_store();

void record_direct_sample(EvidenceStore& store, const api_types::IpAddress& destination, float ms,
                          std::uint64_t now);
void record_via_sample(EvidenceStore& store, const api_types::IpAddress& destination,
                       std::string_view exit_id, float ms, std::uint64_t now);
// A via sample of a kind: probe data replaces reply timing and is never diluted by it.
void record_exit_sample(EvidenceStore& store, const api_types::IpAddress& destination,
                        std::string_view exit_id, float ms, bool probe, std::uint64_t now);
// Only a destination that already has evidence is marked.
void mark_location_contradicted(EvidenceStore& store, const api_types::IpAddress& destination,
                                std::uint64_t now);
const PrefixEvidence* find_prefix_evidence(const EvidenceStore& store,
                                           const api_types::IpAddress& destination);

// Removes the sample with the oldest `at`; among equal ones the greatest exit id.
void evict_oldest_via_sample(ViaSamples& via);

// The whole file's content into one store, or the first reading rule it breaks.
base::Result<EvidenceStore> read_evidence_store(std::string_view bytes);
// Cleans samples, exits and destinations against `now` (Unix seconds).
void sanitize_route_evidence(EvidenceStore& store, std::uint64_t now);
// Cleans, then keeps the 4,096 most recently updated destinations.
void prune_routing_evidence(EvidenceStore& store, std::uint64_t now);
// A read store of version 2 pruned at `now`, or nothing.
std::optional<EvidenceStore> parse_evidence_store(std::string_view bytes, std::uint64_t now);
// The same, with the empty store in place of nothing.
EvidenceStore decode_route_evidence(std::string_view bytes, std::uint64_t now);
// Compact JSON text of a store.
std::string encode_route_evidence(const EvidenceStore& store);
// The text within `budget` bytes, leaving out the least recently updated destinations.
std::string encode_route_evidence_within(const EvidenceStore& store, std::size_t budget);

}  // namespace quorvan::v1_data_plane
