/*
 * Checks that an assertion's subject is read from its payload exactly as written, and that
 * payloads of an unsuitable form share one refusal text.
 */
#include "route_rules/connect_assertion.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace quorvan::route_rules {
namespace {

// Only the middle segment varies between cases; the first and last are fixed text.
std::string assertion_for(std::string_view payload_json) {
  std::string payload = base::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(payload_json.data()), payload_json.size()});
  // Changes standard Base64 to the URL alphabet; the padding is dropped next.
  for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  return "v1e1." + payload + ".signature";
}

TEST(ConnectAssertion, TheSubjectIsTheSubOfThePayloadAsWritten) {
  // Escapes are refused rather than decoded, even where the decoded text would be a plain account.
  const struct {
    const char* name;
    std::string payload;
    std::string expected;
  } cases[] = {
      {"further members are skipped", R"({"exp":1,"sub":"acct_1","aud":{"x":[1]}})", "acct_1"},
      {"a line break after the object", "{\"sub\":\"acct_2\"}\n", "acct_2"},
      {"the sub is not checked here", R"({"sub":"anyone"})", "anyone"},
      {"an escaped sub", R"({"sub":"acct\/3"})", "installation assertion refused"},
      {"an escape spelling a plain account", R"({"sub":"\u0061cct_4"})",
       "installation assertion refused"},
      {"no sub", R"({"exp":1})", "installation assertion refused"},
      {"a sub of null", R"({"sub":null})", "installation assertion refused"},
      {"a second value", R"({"sub":"acct_5"} {})", "installation assertion refused"},
  };
  for (const auto& c : cases) {
    auto read = read_assertion_subject(assertion_for(c.payload));
    // One comparison serves both outcomes, so a case that expects a refusal also fails when a
    // subject comes back.
    EXPECT_EQ(read ? *read : read.error().message, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::route_rules
