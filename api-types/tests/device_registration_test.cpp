/*
 * Exercises two bounded readers: one takes a registration reply as text and gives back the device
 * identifier, the other takes a challenge as bytes and gives back its fields. Small builders paste
 * JSON together, so a table row can spoil one part and leave the rest well formed. The tables pair
 * inputs with outcomes: a length outside the bound, an error in the reading itself, or a value
 * that parses but is refused for its content.
 */
#include "api_types/backend/device_registration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

// The 35 and 37 character rows are cut from or added to this text, and two rows repeat it
// literally. Their expected columns, 68 and 66, count its 36 characters.
constexpr std::string_view kDevice = "0123abcd-4567-89ef-0123-456789abcdef";

std::string reply(std::string_view device, std::string_view address) {
  return R"({"device_id":")" + std::string(device) + R"(","address":")" + std::string(address) +
         R"("})";
}

TEST(DeviceRegistrationReply, ChecksItsBoundItsReadingAndItsShape) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // empty: the device identifier comes back
  };
  std::string padded = reply(kDevice, "");
  // The spaces go before the closing brace, where JSON allows whitespace. The reply with an empty
  // address has 65 bytes, so 4031 spaces bring it to exactly 4096.
  padded.insert(padded.size() - 1, std::string(4096 - padded.size(), ' '));
  std::string over = padded;
  over.insert(over.size() - 1, " ");
  // Accepted edges stand beside refused neighbours: 64 and 65 bytes of address, 4096 and 4097
  // bytes of body, U+00A0 and U+0085.
  const Case cases[] = {
      {"plain", reply(kDevice, "10.1.2.3"), ""},
      {"an empty address", reply(kDevice, ""), ""},
      {"64 bytes of address", reply(kDevice, std::string(64, 'a')), ""},
      {"exactly 4096 bytes", padded, ""},
      {"4097 bytes", over, "registered-device response bound"},
      {"upper-case hex", reply("0123ABCD-4567-89ef-0123-456789abcdef", ""),
       "registered-device response shape"},
      {"no hyphens", reply("0123abcd456789ef0123456789abcdef", ""),
       "registered-device response shape"},
      {"35 characters", reply(kDevice.substr(1), ""), "registered-device response shape"},
      {"37 characters", reply(std::string(kDevice) + "0", ""), "registered-device response shape"},
      {"the nil identifier", reply("00000000-0000-0000-0000-000000000000", ""),
       "registered-device response shape"},
      {"65 bytes of address", reply(kDevice, std::string(65, 'a')),
       "registered-device response shape"},
      {"a tab in the address", reply(kDevice, "a\\tb"), "registered-device response shape"},
      {"U+0085 in the address", reply(kDevice, "a\\u0085b"), "registered-device response shape"},
      {"U+00A0 in the address", reply(kDevice, "a\\u00a0b"), ""},
      {"an extra key", R"({"device_id":"0123abcd-4567-89ef-0123-456789abcdef","address":"","x":1})",
       "unknown field `x`, expected `device_id` or `address` at line 1 column 68"},
      {"a null address", R"({"device_id":"0123abcd-4567-89ef-0123-456789abcdef","address":null})",
       "invalid type: null, expected a string at line 1 column 66"},
  };
  for (const auto& c : cases) {
    auto read = read_device_registration_reply(c.body);
    if (c.expected.empty()) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, kDevice) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expected) << c.name;
    }
  }
  EXPECT_TRUE(check_device_registration_reply_size(4096));
  EXPECT_FALSE(check_device_registration_reply_size(4097));
}

std::string bytes(int count, int value) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// The schema and nonce are raw JSON rather than values, so a row can pass a string or an array of
// the wrong length where 16 numbers belong.
std::string challenge(std::string_view schema, std::string nonce) {
  return R"({"schema":)" + std::string(schema) + R"(,"installation":)" + bytes(16, 1) +
         R"(,"transaction":)" + bytes(16, 2) + R"(,"candidate":)" + bytes(32, 3) +
         R"(,"boot":)" + bytes(16, 4) + R"(,"nonce":)" + nonce + "}";
}

// The two iterators do not convert to a byte, so the braces pick the range constructor and not a
// two-element list.
std::vector<std::uint8_t> frame(std::string_view text) { return {text.begin(), text.end()}; }

TEST(InstallationChallenge, ChecksItsBoundItsReadingAndItsIdentity) {
  EXPECT_EQ(check_installation_challenge_length(0).error().message, "installation challenge bound");
  EXPECT_EQ(check_installation_challenge_length(4097).error().message,
            "installation challenge bound");
  EXPECT_TRUE(check_installation_challenge_length(1));
  EXPECT_TRUE(check_installation_challenge_length(4096));

  auto good = read_installation_challenge(frame(challenge("1", bytes(16, 5))));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->schema, 1u);
  EXPECT_EQ(good->candidate[31], 3);
  EXPECT_EQ(good->nonce[0], 5);

  struct Case {
    const char* name;
    std::string text;
    // Comparing a prefix leaves the rest of the message open. A message shorter than the prefix
    // still fails, since substr then returns just what is there.
    std::string prefix;  // the start of the refusal
  };
  // In the 256 row the opening bracket of a 15-element array becomes a comma, giving [256,5,...,5]
  // with 16 elements, so the value is refused and not the length.
  const Case cases[] = {
      {"schema 2", challenge("2", bytes(16, 5)), "installation challenge identity"},
      {"a zero nonce", challenge("1", bytes(16, 0)), "installation challenge identity"},
      {"a hex string for bytes", challenge("1", R"("05050505050505050505050505050505")"),
       "invalid type: string"},
      {"15 bytes", challenge("1", bytes(15, 5)), "invalid length 15"},
      {"17 bytes", challenge("1", bytes(17, 5)), "trailing characters"},
      {"a byte of 256", challenge("1", "[256" + bytes(15, 5).replace(0, 1, ",")),
       "invalid value: integer `256`, expected u8"},
      {"an extra key", challenge("1", bytes(16, 5)).insert(1, R"("x":1,)"), "unknown field `x`"},
      {"empty", "", "installation challenge bound"},
      {"4097 bytes", challenge("1", bytes(16, 5)) + std::string(4097, ' '),
       "installation challenge bound"},
  };
  for (const auto& c : cases) {
    auto read = read_installation_challenge(frame(c.text));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message.substr(0, c.prefix.size()), c.prefix)
        << c.name << ": " << read.error().message;
  }
}

}  // namespace
}  // namespace quorvan::api_types
