/*
 * Holds two readings of the same JSON state against each other. The client reader takes extra
 * members on the plain state, an array form and an absent guard, while `read_json` refuses such
 * texts. Both tests walk a table of texts through the client reader: the first checks which
 * alternative comes out, the second which error. The second then hands texts of the kind the
 * client accepts to `read_json` and expects a refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "api_types/pipe/gen2_application_state.hpp"

namespace quorvan::api_types {
namespace {

namespace json = base::json;

base::Result<V1Gen2ApplicationState, json::ReadError> read_client(std::string_view text) {
  return read_v1_gen2_application_state(text);
}

// Has no braces and no outer commas, so each case must supply them. The array forms list the same
// 2, 3, 4 in the same order after the scope.
constexpr std::string_view kFields =
    R"("policy_generation":2,"grant_sequence":3,"remaining_ms":4)";

TEST(Gen2ApplicationStateClientRules, FormsTheClientReads) {
  struct Case {
    std::string text;
    int variant;
    // Compared only when `variant` is 1; the `{}` in the other rows is filler.
    V1Gen2UdpGuard guard;
  };
  const std::string fields(kFields);
  // An absent guard becomes `unknown_unprotected` in the object and the array alike, and a guard
  // may also be a one-key map holding null or `{}`. The tag need not come first, and a scope of
  // 18446744073709551615, the top of 64 unsigned bits, still reads.
  const Case cases[] = {
      {R"({"state":"unavailable","scope":1,"anything":[1,2]})", 0, {}},
      {R"({"scope":1,"state":"tcp_ready_restart_required",)" + fields + "}", 1,
       V1Gen2UdpGuard::unknown_unprotected},
      {R"(["tcp_ready_restart_required",1,2,3,4])", 1, V1Gen2UdpGuard::unknown_unprotected},
      {R"(["tcp_ready_restart_required",1,2,3,4,"guard_present_bounded"])", 1,
       V1Gen2UdpGuard::guard_present_bounded},
      {R"({"state":"tcp_ready_restart_required","scope":1,)" + fields +
           R"(,"udp_guard":{"guard_present_bounded":null}})",
       1, V1Gen2UdpGuard::guard_present_bounded},
      {R"({"state":"tcp_ready_restart_required","scope":18446744073709551615,)" + fields +
           R"(,"udp_guard":{"guard_present_bounded":{}}})",
       1, V1Gen2UdpGuard::guard_present_bounded},
      {R"(["unavailable"])", 0, {}},
  };
  for (const Case& c : cases) {
    auto read = read_client(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(static_cast<int>(read->value.index()), c.variant) << c.text;
    // `std::get<1>` throws on the other alternative, so the unavailable rows must stay out of this
    // branch.
    if (c.variant == 1) {
      EXPECT_EQ(std::get<1>(read->value).udp_guard, c.guard) << c.text;
      EXPECT_EQ(std::get<1>(read->value).remaining_ms, 4U);
    }
  }
}

TEST(Gen2ApplicationStateClientRules, RefusalsAndTheServiceReadingIsUnchanged) {
  const std::string fields(kFields);
  const std::string restart = R"({"state":"tcp_ready_restart_required","scope":1,)";
  struct Case {
    std::string text;
    // Matched as a substring, so a row may leave off the tail of a message.
    std::string message;
  };
  // Unknown members are refused here, though the unavailable state drops them, and a null guard is
  // not the same as an absent one. The two length errors count differently: 3 is the number of
  // values after the tag, while 2 includes the tag.
  const Case cases[] = {
      {R"({"state":"Unavailable"})",
       "unknown variant `Unavailable`, expected `unavailable` or `tcp_ready_restart_required`"},
      {restart + R"("policy_generation":2,"grant_sequence":3,"remaining_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {restart + fields + R"(,"udp_guard":null})",
       "invalid type: null, expected string or map"},
      {restart + fields + R"(,"udp_guard":{}})", "invalid value: map, expected map with a single key"},
      {restart + fields + R"(,"note":1})", "unknown field `note`"},
      {R"({"state":"tcp_ready_restart_required","policy_generation":2,"grant_sequence":3})",
       "missing field `scope`"},
      {restart + R"("policy_generation":2,"grant_sequence":3})", "missing field `remaining_ms`"},
      {restart + R"("policy_generation":2,"grant_sequence":3,"remaining_ms":4,"scope":2})",
       "duplicate field `scope`"},
      {R"({"state":"tcp_ready_restart_required","scope":-1,)" + fields + "}",
       "invalid value: integer `-1`"},
      {R"({"state":"tcp_ready_restart_required","scope":1.0,)" + fields + "}",
       "invalid type: floating point `1.0`"},
      {R"(["tcp_ready_restart_required",1,2,3])", "invalid length 3, expected struct variant"},
      {R"(["unavailable",0])", "invalid length 2"},
      {R"({"state":"unavailable","state":"unavailable"})", "duplicate field `state`"},
      {R"("unavailable")", "invalid type: string \"unavailable\", expected internally tagged"},
      {"[]", "missing field `state`"},
  };
  for (const Case& c : cases) {
    auto read = read_client(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos)
        << c.text << ": " << read.error().message;
  }
  // The service keeps its strict reading: the guard is required and the array form refused.
  EXPECT_FALSE(json::read_json<V1Gen2ApplicationState>(
      R"({"state":"tcp_ready_restart_required","scope":1,)" + fields + "}"));
  EXPECT_FALSE(json::read_json<V1Gen2ApplicationState>(R"(["tcp_ready_restart_required",1,2,3,4])"));
  EXPECT_FALSE(json::read_json<V1Gen2ApplicationState>(R"({"state":"unavailable","scope":1})"));
  // Differs from the first refused text only by the guard, which shows that the missing guard
  // caused that refusal.
  EXPECT_TRUE(json::read_json<V1Gen2ApplicationState>(
      R"({"state":"tcp_ready_restart_required","scope":1,)" + fields +
      R"(,"udp_guard":"guard_present_bounded"})"));
}

}  // namespace
}  // namespace quorvan::api_types
