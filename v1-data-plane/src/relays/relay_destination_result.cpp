/*
 * Decides whether a destination result message may be believed and returns its number if so. The
 * message must carry the expected token and an HMAC-SHA256 tag, made with the reply key over its
 * tagged part. destination_result_tag computes that tag, and verify_destination_result compares it
 * with the one received.
 */
#include "v1_data_plane/relays/relay_destination_result.hpp"

#include <algorithm>

#include "api_types/relay_wire.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::v1_data_plane {

namespace {

// Every byte is looked at whatever the first difference, so the time taken tells nothing.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

std::array<std::uint8_t, 32> destination_result_tag(std::span<const std::uint8_t, 18> head,
                                                    std::span<const std::uint8_t> reply_key) {
  return platform::hmac_sha256(reply_key, api_types::destination_result_tagged_message(head));
}

std::optional<std::uint16_t> verify_destination_result(std::span<const std::uint8_t> result,
                                                       std::span<const std::uint8_t> token,
                                                       std::span<const std::uint8_t> reply_key) {
  // The comparison of tokens below takes its length from this span alone, so a wrong size must be
  // turned away first.
  if (token.size() != api_types::kDestinationTokenSize) return std::nullopt;
  auto layout = api_types::read_destination_result_layout(result);
  if (!layout) return std::nullopt;
  if (!std::equal(token.begin(), token.end(), layout->token.begin())) return std::nullopt;
  const auto expected = destination_result_tag(layout->tagged, reply_key);
  if (!equal_in_constant_time(expected, layout->tag)) return std::nullopt;
  // Applies even under a correct tag: 1 and 500 pass, 0 and 501 do not.
  if (layout->value < 1 || layout->value > 500) return std::nullopt;
  return layout->value;
}

}  // namespace quorvan::v1_data_plane
