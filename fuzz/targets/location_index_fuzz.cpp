// The destination-location index as the service loads it, raw or gzip, with the pinned digest
// always matching so the reading goes on behind the integrity check; an index that loads is then
// looked up at addresses taken from its own bytes, in both families.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/security/crypto.hpp"
#include "v1_data_plane/routing/location_index.hpp"

namespace fz = quorvan::fuzz;
namespace dp = quorvan::v1_data_plane;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

std::string hex_digest(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : quorvan::platform::sha256(bytes)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

void check_lookup(const dp::DestinationLocationIndex& index,
                  const quorvan::api_types::IpAddress& at) {
  const auto point = dp::lookup_location(index, at, kNow);
  if (!point) return;
  fz::require(std::isfinite(point->latitude) && std::isfinite(point->longitude) &&
                  std::abs(point->latitude) <= 90 && std::abs(point->longitude) <= 180,
              "a looked-up point lies outside the globe");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Deflate expands a byte to at most about a thousand, and gzip input is expanded by design.
  const quorvan::fuzz::AllocationBound bound(size, 1100);
  const std::span<const std::uint8_t> packaged(data, size);
  const auto index = dp::load_location_index(packaged, hex_digest(packaged), kNow);
  if (!index) return 0;
  fz::require(index->version == 1 || index->version == 2, "an index loads with an unknown version");
  const auto& bytes = index->bytes;
  // Addresses from every 16-byte window of the validated bytes, then the extremes.
  for (std::size_t at = 0; at + 16 <= bytes.size() && at < 4096; at += 16) {
    quorvan::api_types::IpAddress v4;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, v4.octets.begin());
    check_lookup(*index, v4);
    quorvan::api_types::IpAddress v6{true, {}};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, v6.octets.begin());
    check_lookup(*index, v6);
  }
  quorvan::api_types::IpAddress top4;
  top4.octets = {0xFF, 0xFF, 0xFF, 0xFF};
  check_lookup(*index, top4);
  quorvan::api_types::IpAddress top6{true, {}};
  top6.octets.fill(0xFF);
  check_lookup(*index, top6);
  check_lookup(*index, quorvan::api_types::IpAddress{});
  check_lookup(*index, quorvan::api_types::IpAddress{true, {}});
  return 0;
}
