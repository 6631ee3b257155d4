#pragma once

// The destination-location index: a read-only, little-endian binary table that maps addresses to
// approximate points, carried in the program as packaged bytes (raw or gzip) with a pinned
// SHA-256. Loading validates it in one pass and never copies raw input; only gzip input is
// expanded, once, into a shared buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::size_t kLocationIndexMaxBytes = 402'653'184;
inline constexpr std::uint64_t kLocationIndexMaxAgeSeconds = 8'035'200;  // 93 days
inline constexpr std::uint64_t kLocationIndexFutureSkewSeconds = 86'400;

struct DestinationLocationIndex {
  // The validated bytes: borrowed from the caller's packaged bytes, or held by `expanded`.
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> expanded;
  std::uint8_t version = 0;  // 1 or 2
  // Version 1: IPv4 ranges, IPv6 ranges. Version 2: coordinates, IPv4 starts, IPv6 starts.
  std::uint32_t first_count = 0;
  std::uint32_t second_count = 0;
  std::uint32_t third_count = 0;
  std::uint64_t release = 0;

  bool second_format() const { return version == 2; }
};

// Checks integrity, expands gzip input, then checks size, age, format and every record. Raw
// input is used in place, so `packaged` must outlive the result.
base::Result<DestinationLocationIndex> load_location_index(std::span<const std::uint8_t> packaged,
                                                           std::string_view pinned_digest,
                                                           std::uint64_t now_unix_seconds);

struct GeoPoint {
  float latitude = 0;
  float longitude = 0;
  float accuracy_radius = 0;
};

// The point the index gives for an address, or none: also none once the index has aged past
// its limit while the process runs. IPv4-mapped and NAT64 well-known-prefix IPv6 addresses are
// looked up as their IPv4 address.
std::optional<GeoPoint> lookup_location(const DestinationLocationIndex& index,
                                        const api_types::IpAddress& address,
                                        std::uint64_t now_unix_seconds);

}  // namespace quorvan::v1_data_plane
