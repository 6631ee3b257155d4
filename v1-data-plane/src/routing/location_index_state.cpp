#include "v1_data_plane/routing/location_index_state.hpp"

#include "platform/clock.hpp"

namespace quorvan::v1_data_plane {

LocationIndexState make_location_index_state(std::span<const std::uint8_t> packaged,
                                             std::string_view pinned_digest,
                                             std::uint64_t now_unix_seconds) {
  auto loaded = load_location_index(packaged, pinned_digest, now_unix_seconds);
  if (!loaded) return {nullptr, std::string(kLocationIndexUnavailableLine)};
  std::string line = "DB-IP Lite: release " + std::to_string(loaded->release) + " (" +
                     (loaded->second_format() ? "QVNGEO02" : "QVNGEO01") +
                     "), low confidence geographic prior";
  return {std::make_shared<const DestinationLocationIndex>(std::move(*loaded)), std::move(line)};
}

const LocationIndexState& location_index_state() {
  // A function-local static is initialised exactly once; concurrent first callers block on it.
  static const LocationIndexState state = make_location_index_state(
      embedded_location_index_bytes(), embedded_location_index_digest(),
      // A clock set before 1970 counts as 0, which no release is older than.
      platform::unix_now_seconds().value_or(0));
  return state;
}

}  // namespace quorvan::v1_data_plane
