/*
 * Checks that verify_destination_result gives back a value only when the result's length, token,
 * tag and value range are all right. The cases start from signed_result, which tags a result under
 * a chosen key, and each refused case departs from an accepted one in a single respect.
 */
#include "v1_data_plane/relays/relay_destination_result.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "api_types/relay_wire.hpp"

namespace quorvan::v1_data_plane {
namespace {

const std::array<std::uint8_t, 12> kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::array<std::uint8_t, 32> kKey = {0x42, 0x43};

// A result for `value` tagged under `key`, as a relay makes it.
std::vector<std::uint8_t> signed_result(std::uint16_t value,
                                        const std::array<std::uint8_t, 32>& key = kKey) {
  // The tag covers the 18 bytes before it, so the result is encoded with a blank tag first and the
  // computed one is copied in from byte 18.
  std::array<std::uint8_t, 32> no_tag{};
  auto bytes = api_types::encode_destination_result(kToken, value, no_tag);
  const auto tag = destination_result_tag(std::span<const std::uint8_t, 18>(bytes.data(), 18), key);
  std::copy(tag.begin(), tag.end(), bytes.begin() + 18);
  return {bytes.begin(), bytes.end()};
}

TEST(VerifyDestinationResult, AcceptsOnlyARightlyTaggedValueInRange) {
  EXPECT_EQ(verify_destination_result(signed_result(500), kToken, kKey), 500);
  EXPECT_EQ(verify_destination_result(signed_result(1), kToken, kKey), 1);
  EXPECT_FALSE(verify_destination_result(signed_result(0), kToken, kKey));
  EXPECT_FALSE(verify_destination_result(signed_result(501), kToken, kKey));

  std::array<std::uint8_t, 32> other_key = kKey;
  // Only the last key byte differs, so the whole key has to count.
  other_key[31] = 1;
  EXPECT_FALSE(verify_destination_result(signed_result(20, other_key), kToken, kKey));

  auto tampered = signed_result(20);
  // The altered value is 21 or 276, depending on byte order; both lie within 1 to 500, so only the
  // tag can refuse it.
  tampered[17] ^= 1;  // the value, under the old tag
  EXPECT_FALSE(verify_destination_result(tampered, kToken, kKey));

  auto other_token = kToken;
  other_token[11] = 0;
  EXPECT_FALSE(verify_destination_result(signed_result(20), other_token, kKey));
  // These 11 bytes match the start of the token, so a comparison over the shorter length would
  // wrongly accept them.
  EXPECT_FALSE(verify_destination_result(signed_result(20),
                                         std::span(kToken).first(11), kKey));
  auto longer = signed_result(20);
  longer.push_back(0);
  EXPECT_FALSE(verify_destination_result(longer, kToken, kKey));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
