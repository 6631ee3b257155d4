#pragma once

// A destination-location index built in memory for routing tests: IPv4 ranges with points.

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "v1_data_plane/routing/location_index.hpp"

namespace quorvan::v1_data_plane::testing {

struct PointRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  float latitude = 0;
  float longitude = 0;
};

// The index keeps a view of its bytes, so both live in one shared holder.
struct HeldLocationIndex {
  std::vector<std::uint8_t> bytes;
  DestinationLocationIndex index;
};

inline std::shared_ptr<const DestinationLocationIndex> location_index_of(
    const std::vector<PointRange>& ranges, std::uint64_t release) {
  auto held = std::make_shared<HeldLocationIndex>();
  auto& b = held->bytes;
  auto le = [&b](std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto be32 = [&b](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  b = {'Q', 'V', 'N', 'G', 'E', 'O', '0', '1'};
  le(release, 8);
  le(ranges.size(), 4);
  le(0, 4);
  for (const PointRange& r : ranges) {
    be32(r.first);
    be32(r.last);
    le(std::bit_cast<std::uint32_t>(r.latitude), 4);
    le(std::bit_cast<std::uint32_t>(r.longitude), 4);
  }
  const auto digest = platform::sha256(std::span<const std::uint8_t>(b));
  auto loaded = load_location_index(b, base::hex_encode(digest), release);
  if (!loaded) return nullptr;
  held->index = *loaded;
  return std::shared_ptr<const DestinationLocationIndex>(held, &held->index);
}

}  // namespace quorvan::v1_data_plane::testing
