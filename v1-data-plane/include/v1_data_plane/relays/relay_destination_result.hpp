#pragma once

// The one check of a destination result: the destination prober and the route set both judge a
// received result here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvan::v1_data_plane {

// The reported value (1 to 500) of a result that is 50 bytes with magic "QVR1", repeats the
// 12-byte request token and carries the right tag under the 32-byte reply key; none otherwise.
std::optional<std::uint16_t> verify_destination_result(std::span<const std::uint8_t> result,
                                                       std::span<const std::uint8_t> token,
                                                       std::span<const std::uint8_t> reply_key);

// The tag a relay puts on a result with this head (bytes 0 to 17).
std::array<std::uint8_t, 32> destination_result_tag(std::span<const std::uint8_t, 18> head,
                                                    std::span<const std::uint8_t> reply_key);

}  // namespace quorvan::v1_data_plane
