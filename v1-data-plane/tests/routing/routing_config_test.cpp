#include "v1_data_plane/routing/routing_config.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures/approved_configuration_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

template <class T>
std::string outcome(const base::Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().message;
}

const std::string kExit1 = "00000000000000000000000000000001";
const std::string kExit2 = "00000000000000000000000000000002";

struct TargetShape {
  std::string slug = "alpha";
  std::string exit_relay_id = "\"exit-a\"";
  std::string physical_exit = kExit1;
  std::string source = "10.0.0.2";
  std::string ingress = "8.8.4.4:443";
  std::string udp = R"({"route_id":"eu-1","exit_relay_id":"exit-a","device_id":""})";
  std::string extra;
};

std::string target(const TargetShape& t) {
  return "{\"slug\":\"" + t.slug + "\",\"exit_relay_id\":" + t.exit_relay_id +
         ",\"physical_exit\":\"" + t.physical_exit + "\",\"source\":\"" + t.source +
         "\",\"source_binding\":\"" + std::string(64, 'b') + "\",\"ingress\":\"" + t.ingress +
         "\",\"relay_name\":\"relay.example.net\",\"compartment\":1,\"udp\":" + t.udp + t.extra +
         "}";
}

std::string config(const std::vector<TargetShape>& targets, int family = 4,
                   const std::string& extra = "") {
  std::string list = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) list += (i ? "," : "") + target(targets[i]);
  return "{\"version\":1,\"family\":" + std::to_string(family) + extra + ",\"targets\":" + list +
         "]}";
}

TEST(ServiceRoutingConfig, RulesGiveTheirReasons) {
  auto with = [](auto change) {
    TargetShape t;
    change(t);
    return config({t});
  };
  TargetShape second;
  second.slug = "alpha";
  second.ingress = "8.8.4.5:443";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {config({TargetShape{}}), "ok"},
      {config({}), "ok"},
      {"", "service configuration bound"},
      {config({}, 4, ",\"owned_destinations\":[]"),
       "production rejects qualification configuration"},
      {config({}, 5), "service configuration version/family"},
      {with([](TargetShape& t) { t.slug = "Alpha"; }), "target slug/ambiguity"},
      {with([](TargetShape& t) { t.physical_exit = std::string(32, '0'); }),
       "canonical nonzero release identity required"},
      {with([](TargetShape& t) { t.physical_exit[31] = 'A'; }),
       "canonical nonzero release identity required"},
      {with([](TargetShape& t) { t.physical_exit.pop_back(); }), "hex text has an odd length"},
      {with([](TargetShape& t) { t.physical_exit.resize(30); }), "release identity shape"},
      {with([](TargetShape& t) { t.exit_relay_id = "\"Exit-A\""; }),
       "UDP physical exit mapping mismatch"},
      {with([](TargetShape& t) {
         t.exit_relay_id = "\"Exit-A\"";
         t.udp = R"({"route_id":"eu-1","exit_relay_id":"Exit-A","device_id":""})";
       }),
       "UDP physical exit shape"},
      {with([](TargetShape& t) {
         t.udp = R"({"route_id":"eu--1","exit_relay_id":"exit-a","device_id":""})";
       }),
       "UDP route shape"},
      {with([](TargetShape& t) { t.source = "224.0.0.1"; }), "source address required"},
      {with([](TargetShape& t) { t.source = "2001:db8::1"; }), "source address required"},
      {with([](TargetShape& t) { t.ingress = "8.8.4.4:0"; }), "target ingress/compartment"},
      {with([](TargetShape& t) { t.extra = ",\"spare\":1"; }), "unknown field `spare`"},
      {with([](TargetShape& t) { t.udp = R"({"route_id":"eu-1","exit_relay_id":"exit-a"})"; }),
       "ok"},
      {config({[] {
                TargetShape t;
                t.source = "2001:db8::2";
                t.ingress = "[2606:4700::1]:443";
                return t;
              }()},
              6),
       "ok"},
      {config({[] {
                TargetShape t;
                t.source = "2001:db8::2";
                t.ingress = "[2606:4700::1%3]:443";
                return t;
              }()},
              6),
       // A socket address member is read without a zone.
       "invalid value: string \"[2606:4700::1%3]:443\", expected socket address"},
      {config({TargetShape{}, second}), "ambiguous physical relay mapping"},
      {config({TargetShape{},
               [] {
                 TargetShape t;
                 t.physical_exit = kExit2;
                 return t;
               }()}),
       "ambiguous physical relay mapping"},
      {config({TargetShape{},
               [] {
                 TargetShape t;
                 t.exit_relay_id = "\"exit-b\"";
                 t.physical_exit = kExit2;
                 t.udp = "null";
                 return t;
               }()}),
       "ok"},
      {config({[] {
                 TargetShape t;
                 t.exit_relay_id = "null";
                 t.udp = "null";
                 return t;
               }(),
               [] {
                 TargetShape t;
                 t.exit_relay_id = "null";
                 t.udp = "null";
                 t.physical_exit = kExit2;
                 return t;
               }()}),
       "multiple targets require unique explicit relay mapping"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string got = outcome(validate_service_routing_config(input));
    EXPECT_EQ(got.substr(0, expected.size()), expected) << input << "\n" << got;
  }
  EXPECT_EQ(outcome(validate_service_routing_config(std::string(4'194'305, ' '))),
            "service configuration bound");
}

// A relay's TLS name is an address literal or a host name of sound labels, read whole.
TEST(ServiceRoutingConfig, TlsServerNames) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"relay.example.net", true},
      {"relay.example.net.", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"", false},
      {".", false},
      {"bad_name", false},
      {"a..b", false},
      {"-a.example", false},
      {"[2001:db8::1]", false},
      {std::string(64, 'a') + ".example", false},
      // Text after a NUL is part of the name: neither an address nor a host name.
      {"192.0.2.1\0.evil"s, false},
      {"2001:db8::1\0x"s, false},
      {"relay.example.net\0"s, false},
  };
  for (const auto& [name, sound] : cases) {
    EXPECT_EQ(outcome(check_tls_server_name(name)), sound ? "ok" : "invalid TLS server name")
        << name;
  }
}

TEST(ApprovedCatalogueChecks, ProductionRules) {
  testing::Signer signer;
  auto check = [&](const testing::PayloadShape& shape) {
    auto verified = verify_approved_configuration(signer.envelope(shape), signer.authority());
    if (!verified) return "verify: " + verified.error().message;
    return outcome(check_approved_catalogue(verified->configuration));
  };
  struct Case {
    const char* name;
    std::function<void(testing::PayloadShape&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sound", [](testing::PayloadShape&) {}, "ok"},
      {"empty",
       [](testing::PayloadShape& s) {
         s.games.clear();
         s.service_json = R"({"version":1,"family":4,"targets":[]})";
       },
       "ok"},
      {"both families",
       [](testing::PayloadShape& s) {
         s.games.clear();
         s.service_json = R"({"version":1,"family":0,"targets":[]})";
       },
       "V1.0 requires an IPv4-only configuration"},
      {"game without target",
       [](testing::PayloadShape& s) {
         s.service_json = R"({"version":1,"family":4,"targets":[]})";
       },
       "approved game missing target"},
      {"target without udp",
       [](testing::PayloadShape& s) {
         TargetShape t;
         t.udp = "null";
         s.service_json = config({t});
       },
       "target outside signed approved catalogue/public TCP and UDP relay"},
      {"ingress on port 25",
       [](testing::PayloadShape& s) {
         TargetShape t;
         t.ingress = "8.8.4.4:25";
         s.service_json = config({t});
       },
       "target outside signed approved catalogue/public TCP and UDP relay"},
      {"uncatalogued target",
       [](testing::PayloadShape& s) {
         TargetShape t;
         t.slug = "other";
         s.service_json = config({t});
       },
       "target outside signed approved catalogue/public TCP and UDP relay"},
      {"dual-family approval",
       [](testing::PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"dynamic_public_ip"})";
       },
       "V1.0 approved destinations must be IPv4-only"},
      {"exact with one IPv6 socket",
       [](testing::PayloadShape& s) {
         s.games[0].destinations_json =
             R"({"kind":"exact","sockets":["8.8.8.8:443","[2001:4860::1]:443"]})";
       },
       "V1.0 approved destinations must be IPv4-only"},
      {"exact IPv4 only",
       [](testing::PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"exact","sockets":["8.8.8.8:443"]})";
       },
       "ok"},
  };
  for (const auto& c : cases) {
    testing::PayloadShape shape;
    c.change(shape);
    EXPECT_EQ(check(shape), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
