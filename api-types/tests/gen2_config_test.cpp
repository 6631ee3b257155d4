/*
 * Checks how the configuration is read from JSON and how a UDP profile is then validated and bound
 * to a device. Tables pair a text with `ok` or the exact refusal for `Config`, `Target` and
 * `Profile`, and one test looks at the values that come out. `read_service_config` adds a limit on
 * the text length in front of the reading. The last tests take profiles built by hand: a missing
 * device is read as an empty string, which the shape check accepts and `bind_registered_device`
 * replaces.
 */
#include "api_types/gen2_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/read_outcome.hpp"

namespace quorvan::api_types::gen2_config {
namespace {

using testing::read_outcome;

// Stops after a comma with the object still open and `ingress` left out, so whatever follows must
// supply `ingress` and the closing brace.
constexpr std::string_view kTargetHead =
    R"({"slug":"game","physical_exit":"0123456789abcdef0123456789abcdef","source":"10.0.0.2",)"
    R"("source_binding":"b","relay_name":"relay.example","compartment":1,)";

std::string target(std::string_view rest) {
  return std::string(kTargetHead) + std::string(rest);
}

// The head comes before `version`, so it must be empty or end in a comma. With `""` the result is
// `{"version":1,"family":4,"targets":[]}`.
std::string config(std::string_view head, std::string_view targets = "[]") {
  return "{" + std::string(head) + R"("version":1,"family":4,"targets":)" + std::string(targets) +
         "}";
}

struct Case {
  std::string text;
  // Either `ok` or the refusal, compared whole and not as a substring.
  std::string outcome;
};

TEST(Gen2Config, ReadsConfigByStrictRules) {
  // Null stands for an absent optional member but is refused as a list entry. The number limits
  // come from the types: 255 fits the family and 256 does not, and 4294967296 is one past the
  // largest u32. In the array form the two leading optionals may be missing, so the length
  // reported for `[]` is 2, the position of the first required value, not the number of values
  // given.
  const std::vector<Case> cases = {
      {config(""), "ok"},
      {config(R"("qualification_profile":null,"owned_destinations":null,)"), "ok"},
      {config(R"("qualification_profile":"lab","owned_destinations":["192.0.2.1:80"],)"), "ok"},
      {config(R"("owned_destinations":["192.0.2.1"],)"),
       R"(invalid value: string "192.0.2.1", expected IPv4 socket address)"},
      {config(R"("owned_destinations":["[::1]:80"],)"),
       R"(invalid value: string "[::1]:80", expected IPv4 socket address)"},
      {config(R"("owned_destinations":[null],)"),
       "invalid type: null, expected IPv4 socket address"},
      {R"({"version":1,"family":255,"targets":[]})", "ok"},
      {R"({"version":1,"family":256,"targets":[]})", "invalid value: integer `256`, expected u8"},
      {R"({"version":1,"family":-4,"targets":[]})", "invalid value: integer `-4`, expected u8"},
      {R"({"version":4294967296,"family":4,"targets":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"family":4})", "missing field `targets`"},
      {R"({"version":1,"family":4,"targets":[],"signature":""})",
       "unknown field `signature`, expected one of `qualification_profile`, "
       "`owned_destinations`, `version`, `family`, `targets`"},
      {"[]", "invalid length 2, expected struct Config with 5 elements"},
      {R"([null])", "invalid length 2, expected struct Config with 5 elements"},
      {R"([null,null,1,4])", "invalid length 4, expected struct Config with 5 elements"},
      {R"([null,null,1,4,[]])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Config>(c.text), c.outcome) << c.text;
  }
}

TEST(Gen2Config, ReadsTargetsAndProfiles) {
  // A socket address needs brackets around IPv6 and refuses host names, while `source` takes a
  // bare address of either family. Null is fine for `exit_relay_id` and `udp`, but `device_id` is
  // a plain string that may be left out and not null. Rows that change `source` or drop
  // `compartment` spell out the whole object, because `target` fixes both.
  const std::vector<Case> cases = {
      {target(R"("ingress":"192.0.2.1:443"})"), "ok"},
      {target(R"("ingress":"[2001:db8::1]:443","exit_relay_id":null,"udp":null})"), "ok"},
      {target(R"("ingress":"2001:db8::1:443"})"),
       R"(invalid value: string "2001:db8::1:443", expected socket address)"},
      {target(R"("ingress":"relay.example:443"})"),
       R"(invalid value: string "relay.example:443", expected socket address)"},
      {std::string(R"({"slug":"g","physical_exit":"p","source":"host","source_binding":"b",)"
                   R"("ingress":"192.0.2.1:1","relay_name":"r","compartment":1})"),
       R"(invalid value: string "host", expected IP address)"},
      {std::string(R"({"slug":"g","physical_exit":"p","source":"::1","source_binding":"b",)"
                   R"("ingress":"192.0.2.1:1","relay_name":"r","compartment":1})"),
       "ok"},
      {std::string(R"({"slug":"g","physical_exit":"p","source":"10.0.0.2","source_binding":"b",)"
                   R"("ingress":"192.0.2.1:1","relay_name":"r"})"),
       "missing field `compartment`"},
      {target(R"("ingress":"192.0.2.1:443","udp":{"route_id":"eu1","exit_relay_id":"fra-1"}})"),
       "ok"},
      {target(R"("ingress":"192.0.2.1:443","udp":{"route_id":"eu1","exit_relay_id":"fra-1",)"
              R"("device_id":null}})"),
       "invalid type: null, expected a string"},
      {target(R"("ingress":"192.0.2.1:443","udp":{"route_id":"eu1"}})"),
       "missing field `exit_relay_id`"},
      {target(R"("ingress":"192.0.2.1:443","udp":{"route_id":"eu1","exit_relay_id":"e","mtu":1}})"),
       "unknown field `mtu`, expected one of `route_id`, `exit_relay_id`, `device_id`"},
      {target(R"("ingress":"192.0.2.1:443","weight":1})"),
       "unknown field `weight`, expected one of `slug`, `exit_relay_id`, `physical_exit`, "
       "`source`, `source_binding`, `ingress`, `relay_name`, `compartment`, `udp`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Target>(c.text), c.outcome) << c.text;
  }

  // Array forms: only the trailing `udp` and `device_id` may be left out; a short array is
  // counted by the values it holds (the optional second member given by position must be there).
  const std::vector<Case> arrays = {
      {R"(["g",null,"p","10.0.0.2","b","192.0.2.1:1","r",1])", "ok"},
      {R"(["g"])", "invalid length 1, expected struct Target with 9 elements"},
      {R"(["g",null,"p","10.0.0.2","b","192.0.2.1:1","r"])",
       "invalid length 7, expected struct Target with 9 elements"},
  };
  for (const auto& c : arrays) {
    EXPECT_EQ(read_outcome<Target>(c.text), c.outcome) << c.text;
  }
  // Two values are enough because `device_id` comes last; one value leaves `exit_relay_id`
  // unfilled.
  EXPECT_EQ(read_outcome<Profile>(R"(["eu1","fra-1"])"), "ok");
  EXPECT_EQ(read_outcome<Profile>(R"(["eu1"])"),
            "invalid length 1, expected struct Profile with 3 elements");
}

TEST(Gen2Config, KeepsParsedAddressesAndDefaults) {
  auto read = read_config_json(config(
      R"("owned_destinations":["198.51.100.7:3074"],)",
      "[" +
          target(
              R"("ingress":"[2001:db8::1]:443","udp":{"route_id":"eu1","exit_relay_id":"fra-1"}})") +
          "]"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->qualification_profile.has_value());
  ASSERT_TRUE(read->owned_destinations.has_value());
  ASSERT_EQ(read->owned_destinations->size(), 1u);
  // Printing the parsed address gives back the text it was read from, so neither the address nor
  // the port was changed on the way.
  EXPECT_EQ(to_string((*read->owned_destinations)[0]), "198.51.100.7:3074");
  ASSERT_EQ(read->targets.size(), 1u);
  const Target& t = read->targets[0];
  EXPECT_FALSE(t.exit_relay_id.has_value());
  EXPECT_EQ(t.source, *parse_ip_address("10.0.0.2"));
  // The address family is kept per address: this target pairs an IPv4 source with an IPv6 ingress.
  EXPECT_FALSE(t.source.v6);
  EXPECT_TRUE(t.ingress.ip.v6);
  EXPECT_EQ(t.ingress.port, 443);
  EXPECT_EQ(to_string(t.ingress), "[2001:db8::1]:443");
  ASSERT_TRUE(t.udp.has_value());
  // Absence shows up as an empty string, not as an empty optional, and that is the form in which
  // the later steps recognise a route without a device.
  EXPECT_EQ(t.udp->device_id, "");

  // An explicit null for `udp` must end up the same as leaving it out. The relay id here belongs
  // to the target and is read even when there is no profile to hold one of its own.
  auto no_udp = base::json::read_json<Target>(
      target(R"("ingress":"192.0.2.1:443","exit_relay_id":"fra-1","udp":null})"));
  ASSERT_TRUE(no_udp) << no_udp.error().text();
  EXPECT_FALSE(no_udp->udp.has_value());
  EXPECT_EQ(no_udp->exit_relay_id, "fra-1");
}

TEST(Gen2Config, ServiceTextBound) {
  std::string valid = config("");
  // Spaces after the value are legal JSON, so the padding brings the text exactly to the bound
  // without changing its meaning.
  std::string at_bound = valid + std::string(kServiceConfigBound - valid.size(), ' ');
  auto read = read_service_config(at_bound);
  EXPECT_TRUE(read) << read.error().message;

  // Still valid JSON, so the length alone can cause this refusal.
  std::string past = at_bound + " ";
  auto refused = read_service_config(past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "service configuration bound");
  // Empty text gets the bound message too, not a JSON error.
  auto empty = read_service_config("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "service configuration bound");

  auto bad = read_service_config(R"({"version":1})");
  ASSERT_FALSE(bad);
  // The error is raised at the closing brace, the thirteenth character, once it is certain that no
  // more members follow. Of the two missing members, `family` is the one named.
  EXPECT_EQ(bad.error().message, "missing field `family` at line 1 column 13");
}

TEST(Gen2Config, UdpRouteShape) {
  // The longest group a route may have; one more letter is refused below.
  const std::string g32(32, 'a');
  const std::string id64(64, 'e');
  // Adds up to 32 + 1 + 32 + 1 + 32 + 1 + 29 = 128. Each group stays within 32, so when one more
  // `d` is added, only the total length can be the reason for the refusal.
  const std::string route128 = std::string(32, 'a') + "-" + std::string(32, 'b') + "-" +
                               std::string(32, 'c') + "-" + std::string(29, 'd');
  ASSERT_EQ(route128.size(), 128u);
  struct ShapeCase {
    Profile profile;
    std::string outcome;
  };
  // A route is made of lowercase groups joined by single hyphens, with none at either end. The
  // exit takes underscores, which the route does not, up to 64 characters. A device may be empty,
  // but a given one must be a lowercase UUID without braces and not all zeros. Each refused row
  // breaks one part, and the message names that part.
  const std::vector<ShapeCase> cases = {
      {{"eu1", "fra-1", ""}, "ok"},
      {{"eu-west-1", "fra_1-x", "0f0e0d0c-0b0a-4908-8706-050403020100"}, "ok"},
      {{g32, id64, ""}, "ok"},
      {{route128, "e", ""}, "ok"},
      {{route128 + "d", "e", ""}, "UDP route shape"},
      {{g32 + "a", "e", ""}, "UDP route shape"},
      {{"", "e", ""}, "UDP route shape"},
      {{"-eu", "e", ""}, "UDP route shape"},
      {{"eu-", "e", ""}, "UDP route shape"},
      {{"eu--1", "e", ""}, "UDP route shape"},
      {{"EU1", "e", ""}, "UDP route shape"},
      {{"eu_1", "e", ""}, "UDP route shape"},
      {{"eu1", "", ""}, "UDP physical exit shape"},
      {{"eu1", id64 + "e", ""}, "UDP physical exit shape"},
      {{"eu1", "Fra-1", ""}, "UDP physical exit shape"},
      {{"eu1", "fra.1", ""}, "UDP physical exit shape"},
      {{"eu1", "e", "00000000-0000-0000-0000-000000000000"}, "UDP registered device UUID shape"},
      {{"eu1", "e", "0F0E0D0C-0B0A-4908-8706-050403020100"}, "UDP registered device UUID shape"},
      {{"eu1", "e", "{0f0e0d0c-0b0a-4908-8706-05040302010}"}, "UDP registered device UUID shape"},
  };
  for (const auto& c : cases) {
    auto st = validate_udp_route_shape(c.profile);
    EXPECT_EQ(st ? std::string("ok") : st.error().message, c.outcome)
        << c.profile.route_id << " " << c.profile.exit_relay_id << " " << c.profile.device_id;
  }
}

TEST(Gen2Config, TheRegisteredDeviceFillsARouteWithoutOneAndMustMatchARouteThatNamesOne) {
  const std::string device = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  struct BindCase {
    std::string route_device;
    std::string registered;
    std::string outcome;  // the bound device, or the refusal
  };
  // The registered device must have a valid shape of its own, even when the route already names
  // one: the last row refuses an empty registration, although an empty device is fine in a
  // profile.
  const std::vector<BindCase> cases = {
      {"", device, device},
      {device, device, device},
      {other, device, "protected UDP device differs from actual registered install"},
      {"", "00000000-0000-0000-0000-000000000000", "UDP registered device UUID shape"},
      {"", "0F0E0D0C-0B0A-4908-8706-050403020100", "UDP registered device UUID shape"},
      {device, "", "UDP registered device UUID shape"},
  };
  for (const auto& c : cases) {
    // The route and exit are valid in every row, so the outcome depends on the two devices alone.
    auto bound = bind_registered_device({"eu1", "fra-1", c.route_device}, c.registered);
    EXPECT_EQ(bound ? bound->device_id : bound.error().message, c.outcome)
        << c.route_device << " " << c.registered;
    // Binding must carry the route over and change nothing but the device.
    if (bound) {
      EXPECT_EQ(bound->route_id, "eu1");
    }
  }
}

}  // namespace
}  // namespace quorvan::api_types::gen2_config
