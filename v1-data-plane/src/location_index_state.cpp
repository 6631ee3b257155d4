/*
 * Loads the packaged location index against its pinned digest and pairs it with a one-line status
 * text, built once per process from the embedded bytes and shared by reference.
 */
#include "v1_data_plane/location_index_state.hpp"

#include <chrono>

namespace quorvan::v1_data_plane {
namespace {

// Whole seconds since 1970; a clock set before then counts as 0.
std::uint64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

LocationIndexState make_location_index_state(std::span<const std::uint8_t> packaged,
                                             std::string_view pinned_digest,
                                             std::uint64_t now_unix_seconds) {
  auto loaded = load_location_index(packaged, pinned_digest, now_unix_seconds);
  // A failed load is not an error to the caller: the index pointer is null, the line is still set,
  // and the load's own reason is dropped.
  if (!loaded) return {nullptr, std::string(kLocationIndexUnavailableLine)};
  // Built before the return below, which moves the index out of `loaded`.
  std::string line = "DB-IP Lite: release " + std::to_string(loaded->release) + " (" +
                     (loaded->second_format() ? "QVNGEO02" : "QVNGEO01") +
                     "), low confidence geographic prior";
  return {std::make_shared<const DestinationLocationIndex>(std::move(*loaded)), std::move(line)};
}

// The clock is read only on the first call, so a null index from that load stays until the process
// ends.
const LocationIndexState& location_index_state() {
  // A function-local static is initialised exactly once; concurrent first callers block on it.
  static const LocationIndexState state = make_location_index_state(
      embedded_location_index_bytes(), embedded_location_index_digest(), unix_now_seconds());
  return state;
}

}  // namespace quorvan::v1_data_plane
