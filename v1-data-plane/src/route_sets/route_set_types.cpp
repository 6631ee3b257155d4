#include "v1_data_plane/route_sets/route_set_types.hpp"

#include <cstring>
#include <random>

#include "platform/clock.hpp"

namespace quorvan::v1_data_plane {

RouteDuration elapsed_since(RouteInstant earlier, RouteInstant later) {
  return later > earlier ? std::chrono::duration_cast<RouteDuration>(later - earlier)
                         : RouteDuration::zero();
}

std::uint64_t whole_milliseconds(RouteDuration duration) {
  if (duration <= RouteDuration::zero()) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  auto nanos = (duration - seconds).count();
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos) / 1'000'000;
}

namespace {
class SystemRouteClock final : public RouteClock {
 public:
  RouteInstant now() const override { return std::chrono::steady_clock::now(); }
  std::optional<std::uint64_t> unix_seconds() const override {
    auto seconds = platform::unix_now_seconds();
    if (!seconds) return std::nullopt;
    return *seconds;
  }
};
}  // namespace

std::shared_ptr<const RouteClock> system_route_clock() {
  static const auto clock = std::make_shared<const SystemRouteClock>();
  return clock;
}

api_types::IpAddress normalize_destination(const api_types::IpAddress& address) {
  if (!address.v6) return address;
  for (int i = 0; i < 10; ++i) {
    if (address.octets[i] != 0) return address;
  }
  if (address.octets[10] != 0xFF || address.octets[11] != 0xFF) return address;
  api_types::IpAddress v4;
  std::memcpy(v4.octets.data(), address.octets.data() + 12, 4);
  return v4;
}

api_types::IpAddress destination_prefix(const api_types::IpAddress& address) {
  auto normal = normalize_destination(address);
  api_types::IpAddress prefix;
  prefix.v6 = normal.v6;
  std::size_t keep = normal.v6 ? 6 : 3;
  std::memcpy(prefix.octets.data(), normal.octets.data(), keep);
  return prefix;
}

std::size_t IpAddressHash::operator()(const api_types::IpAddress& address) const noexcept {
  // FNV-1a from a per-process random start: destinations come from outside, so their bucket
  // must not be predictable.
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t hash = 1469598103934665603ULL ^ key;
  auto mix = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  mix(address.v6 ? 6 : 4);
  std::size_t length = address.v6 ? 16 : 4;
  for (std::size_t i = 0; i < length; ++i) mix(address.octets[i]);
  return static_cast<std::size_t>(hash);
}

std::string_view route_reason_word(std::uint8_t reason) {
  static constexpr std::string_view words[] = {
      "affinity",  "pinned",   "related_destination", "game_wide",
      "evidence",  "default",  "fallback",            "best_estimate",
      "unmeasured", "destination_location", "network_bounded_location"};
  if (reason >= std::size(words)) return {};
  return words[reason];
}

}  // namespace quorvan::v1_data_plane
