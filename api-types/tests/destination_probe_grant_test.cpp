/*
 * Checks how a destination probe grant becomes a prepared probe and how strictly the plan records
 * around it are read. The grant tests build a hex request that names an address, then vary
 * request, key or expected destination one row at a time. The record tests read the same text
 * under the service and client rules and expect the same refusal from both, with the registered
 * device reply as the exception.
 */
#include <gtest/gtest.h>

#include <string>

#include "api_types/backend/backend_replies.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/hex.hpp"

namespace quorvan::api_types {
namespace {

// An 88-byte request beginning "QVD1" that names `named` (16 bytes) at bytes 20 to 35.
std::string request_hex(const std::array<std::uint8_t, 16>& named) {
  // 0x5A fills the bytes that the helper does not set, so they are not zero.
  std::vector<std::uint8_t> request(88, 0x5A);
  std::copy_n("QVD1", 4, request.begin());
  std::copy(named.begin(), named.end(), request.begin() + 20);
  return base::hex_encode(request);
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DestinationProbeGrant, OnlyAWellFormedRequestNamingTheDestinationIsPrepared) {
  const IpAddress v4 = *parse_ip_address("192.0.2.7");
  const IpAddress v6 = *parse_ip_address("2001:db8::7");
  // A request has 16 bytes for the address, so an IPv4 destination is stored in its mapped form:
  // ten zero bytes, two of 0xFF, then 192, 0, 2 and 7.
  std::array<std::uint8_t, 16> v4_mapped{};
  v4_mapped[10] = 0xFF;
  v4_mapped[11] = 0xFF;
  std::copy_n(v4.octets.begin(), 4, v4_mapped.begin() + 12);
  // A grant that is accepted as it stands; its key is 64 hex digits, or 32 bytes.
  Gen2DestinationProbeGrant grant{"exit-a", SocketAddress::ipv4({127, 0, 0, 1}, 9),
                                  request_hex(v4_mapped), std::string(64, 'c')};
  struct Case {
    const char* name;
    std::string request;
    std::string key;
    const IpAddress* expected;
    bool prepared;
  };
  const std::string good = grant.request_hex;
  std::string bad_magic = good;
  // Replaces the first two hex digits, 51 for Q, with 52 for R, and leaves the length and the
  // other bytes intact.
  bad_magic.replace(0, 2, "52");  // "RVD1"
  // The 88 bytes make 176 digits, so 174 and 178 are one byte short and one byte over, while 175
  // splits a byte. "Another destination" pairs a valid request for the IPv4 address with the IPv6
  // one, so a request must name the very address the caller expects. Digits may be in either case.
  const Case cases[] = {
      {"as granted", good, grant.reply_key_hex, &v4, true},
      {"upper-case digits", upper(good), upper("ab" + std::string(62, 'c')), &v4, true},
      {"an IPv6 destination", request_hex(v6.octets), grant.reply_key_hex, &v6, true},
      {"174 digits", good.substr(0, 174), grant.reply_key_hex, &v4, false},
      {"178 digits", good + "00", grant.reply_key_hex, &v4, false},
      {"175 digits", good.substr(0, 175), grant.reply_key_hex, &v4, false},
      {"not hex", "g" + good.substr(1), grant.reply_key_hex, &v4, false},
      {"another magic", bad_magic, grant.reply_key_hex, &v4, false},
      {"another destination", good, grant.reply_key_hex, &v6, false},
      {"a short key", good, std::string(62, 'c'), &v4, false},
      {"an odd key", good, std::string(63, 'c'), &v4, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's changes out of the next.
    Gen2DestinationProbeGrant g = grant;
    g.request_hex = c.request;
    g.reply_key_hex = c.key;
    auto prepared = prepare_destination_probe(g, *c.expected);
    EXPECT_EQ(prepared.has_value(), c.prepared) << c.name;
    if (prepared) {
      // A first element of Q shows that the prepared request holds decoded bytes, not the hex
      // text.
      EXPECT_EQ(prepared->request[0], 'Q') << c.name;
    }
  }
}

// Both sides read the plan records strictly; only the registered device differs.
TEST(Gen2PlanRecords, StrictUnderBothRulesButTheRegisteredDevice) {
  using base::json::ReadRules;
  // The extra value is nested, so the lenient reader has to skip a whole object and not just one
  // token.
  const std::string device = R"({"registered_device_id":"d","extra":{"x":[1]}})";
  auto client = read_registered_device_reply_json(device, ReadRules::client);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->registered_device_id, "d");
  // Without a rules argument the reader refuses the unknown key.
  auto service = read_registered_device_reply_json(device);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().message,
            "unknown field `extra`, expected `registered_device_id`");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Left without its closing brace so that a row can add another key; users of this text must
  // close it. The estimate is 4294967295, the largest 32-bit value.
  const std::string choice =
      R"({"slug":"g","exit_relay_id":"e","logical_route_id":"l","measured_ip":"1.2.3.4",)"
      R"("estimated_client_to_exit_ms":4294967295)";
  // A null list is refused, although the key plans may be missing altogether. The last row is one
  // above the 32-bit maximum and is refused, not wrapped to 0.
  const Case cases[] = {
      {"a choice with an extra key", R"({"choices":[)" + choice + R"(,"x":1}]})",
       "unknown field `x`, expected one of `slug`, `exit_relay_id`, `logical_route_id`, "
       "`measured_ip`, `estimated_client_to_exit_ms`"},
      {"plans null", R"({"choices":[],"plans":null})", "invalid type: null, expected a sequence"},
      {"a plan with udp_paths null",
       R"({"choices":[],"plans":[{"slug":"g","candidates":[],"links":[],"udp_paths":null}]})",
       "invalid type: null, expected a sequence"},
      {"a UDP path with an extra key",
       R"({"choices":[],"plans":[{"slug":"g","candidates":[],"links":[],"udp_paths":[)"
       R"({"relays":[],"client_to_exit_ms":1,"x":1}]}]})",
       "unknown field `x`, expected `relays` or `client_to_exit_ms`"},
      {"an estimate past 32 bits",
       R"({"choices":[{"slug":"g","exit_relay_id":"e","logical_route_id":"l",)"
       R"("measured_ip":"1.2.3.4","estimated_client_to_exit_ms":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    // Running both rules on the same text shows that the client's tolerance does not extend to
    // plan records.
    for (ReadRules rules : {ReadRules::service, ReadRules::client}) {
      auto read = base::json::read_json<Gen2InitialRouteResponse>(
          c.text, base::json::ErrorPaths::omit, rules);
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expected) << c.name;
    }
  }
  auto grants = base::json::read_json<std::vector<Gen2DestinationProbeGrant>>(
      R"([{"exit":"e","endpoint":"1.2.3.4:5","request_hex":"","reply_key_hex":"","x":1}])",
      base::json::ErrorPaths::omit, ReadRules::client);
  ASSERT_FALSE(grants);
  // The 19 characters cover the reason and the key name; the list of expected keys after them is
  // left open.
  EXPECT_EQ(grants.error().message.substr(0, 19), "unknown field `x`, ");
  // The added brace closes the choice. With no plans key the list reads as empty, and the largest
  // estimate survives unchanged.
  auto plain = base::json::read_json<Gen2InitialRouteResponse>(R"({"choices":[)" + choice + "}]}",
                                                                base::json::ErrorPaths::omit,
                                                                ReadRules::client);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(plain->plans.empty());
  EXPECT_EQ(plain->choices[0].estimated_client_to_exit_ms, 4294967295u);
}

}  // namespace
}  // namespace quorvan::api_types
