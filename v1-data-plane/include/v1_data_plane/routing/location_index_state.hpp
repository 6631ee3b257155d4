#pragma once

// The process's embedded destination-location index and the one-line status text that says
// what the service runs with. Loaded once, on first use, read-only afterwards.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "v1_data_plane/routing/location_index.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::string_view kLocationIndexUnavailableLine =
    "unavailable: missing, unpinned, invalid or expired index; network-only fallback";

struct LocationIndexState {
  std::shared_ptr<const DestinationLocationIndex> index;  // null: unavailable
  std::string status_line;
};

// The process-wide state; the first call loads the embedded index (concurrent first callers
// wait for that load), later calls return the same value.
const LocationIndexState& location_index_state();

// One load as location_index_state() performs it, from the given bytes, digest and time; any
// failure is the unavailable state, whatever its cause. Raw (not gzip) bytes are used in place,
// so they must outlive the returned index.
LocationIndexState make_location_index_state(std::span<const std::uint8_t> packaged,
                                             std::string_view pinned_digest,
                                             std::uint64_t now_unix_seconds);

// The index bytes and pinned digest built into this program; both empty when none is embedded.
std::span<const std::uint8_t> embedded_location_index_bytes();
std::string_view embedded_location_index_digest();

}  // namespace quorvan::v1_data_plane
