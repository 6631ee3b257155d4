/*
 * Checks a route offer at service start and for a further path of a running session, comparing the
 * exact refusal text for each fault. Start holds an offer that passes as it stands; a case edits
 * its fields, and environment() then turns them into the callbacks the checks read. Both tables
 * use a new Start and a new ticket clock for each case, so neither edits nor recorded refusals
 * carry over. The clock is also an output: it counts the tickets refused for their validity window
 * and names the stage that refused the last one.
 */
#include "v1_start_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;

// Must pass both check_v1_start and check_session_path_offer unchanged, since the first case of
// each table edits nothing. A new field needs a default that keeps this true, or every other case
// may fail for the wrong reason.
struct Start {
  at::V1GameSelection game;
  at::V1TransportOffer offer;
  std::vector<std::string> executables{"game.exe"};
  std::optional<at::V1RoutingConfig> routing;
  // The loopback ingress needs both variables: without the first the TLS name is refused, without
  // the second the missing roots are. Only the exact value "1" turns the switch on; "true" and "1
  // " count as off.
  std::map<std::string, std::string> env{{"QUORVAN_V1_ALLOW_TEST_INGRESS", "1"},
                                         {"QUORVAN_V1_TEST_ROOT_PEM", "/roots.pem"}};
  // No case fills this list, so naming any interface id in the offer is enough to reach the
  // "unavailable" refusal.
  std::vector<v1_data_plane::NetworkInterface> interfaces;
  std::string relay_domain = "relays.example";

  Start() {
    game.slug = "test-game";
    game.process_matchers = {at::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}};
    offer.ticket.claims = testing::test_route_claims();
    // Binds the ticket to the matchers, so it has to follow their assignment. A case that edits
    // process_matchers afterwards leaves this digest as it was.
    offer.ticket.claims.matchers_sha256 =
        v1_data_plane::digest_process_matchers(game.process_matchers);
    offer.ticket.mac = std::string(64, 'c');
    offer.ingress_address = "127.0.0.1:4433";
    offer.ingress_tls_name = "relay.test";
  }
  // The callbacks hold copies of the fields, so call this after the case's change; later edits to
  // Start do not reach an environment already built.
  V1StartEnvironment environment() const {
    V1StartEnvironment environment;
    environment.relay_domain = relay_domain;
    environment.interfaces = [list = interfaces] {
      return base::Result<std::vector<v1_data_plane::NetworkInterface>>(list);
    };
    // An unset variable gives nullopt, which differs from one set to an empty text. Lookups go to
    // the map alone, so variables of the machine running the test do not show through this
    // callback.
    environment.read_env = [values = env](const char* name) -> std::optional<std::string> {
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    return environment;
  }
};

TEST(V1StartChecks, RefusesAtTheFirstFailingStep) {
  struct Case {
    const char* name;
    std::function<void(Start&)> change;
    std::string error;  // empty: passes
    // Compared only when error is empty; refused cases leave it at its default.
    V1IngressKind kind = V1IngressKind::loopback_test;
  };
  const Case cases[] = {
      {"loopback test ingress", [](Start&) {}, ""},
      {"relay host",
       [](Start& s) {
         // The mixed case is deliberate: the name must match "relays.example" without regard to
         // letter case. Clearing the environment shows that a relay host needs neither test
         // variable.
         s.offer.ingress_tls_name = "Edge-1.FRA.relays.example";
         s.env.clear();
       },
       "", V1IngressKind::relay_host},
      {"the product's relay domain",
       [](Start& s) {
         // Takes the domain from a default-constructed environment instead of the fixture's, so
         // this case also pins that default.
         s.relay_domain = V1StartEnvironment{}.relay_domain;
         s.offer.ingress_tls_name = "edge-1.fra.QUORVAN.net";
         s.env.clear();
       },
       "", V1IngressKind::relay_host},
      {"a name longer than a relay host's",
       [](Start& s) {
         s.relay_domain = V1StartEnvironment{}.relay_domain;
         // The domain matches, but the first label has 64 characters, one more than the 63 that
         // DNS allows, so a matching suffix alone is not enough.
         s.offer.ingress_tls_name = std::string(64, 'a') + ".quorvan.net";
         s.env.clear();
       },
       "V1 ingress TLS identity is not an Quorvan host"},
      {"claims refused", [](Start& s) { s.offer.ticket.claims.version = 9; }, "?"},
      {"bad selected name", [](Start& s) { s.executables = {"game"}; },
       "invalid selected executable"},
      {"other executables", [](Start& s) { s.executables = {"other.exe"}; },
       "selected executables do not match the route ticket"},
      {"expired ticket",
       [](Start& s) {
         // Both ends move back by the same amount, so the window keeps its length and order and
         // only its place relative to the clock is wrong.
         s.offer.ticket.claims.issued_at -= 7200;
         s.offer.ticket.claims.expires_at -= 7200;
       },
       "?"},
      {"short mac", [](Start& s) { s.offer.ticket.mac = std::string(63, 'c'); },
       "invalid V1 route ticket MAC"},
      {"non-hex mac", [](Start& s) { s.offer.ticket.mac = std::string(64, 'g'); },
       "invalid V1 route ticket MAC"},
      {"matchers before interface",
       [](Start& s) {
         // Two faults at once, an empty matcher text and an absent interface. The refusal must not
         // be the interface one, which proves that the matchers are looked at first.
         s.game.process_matchers[0].command_line_contains = {""};
         s.offer.interface_id = "00000000000000aa";
       },
       "?"},
      {"missing interface", [](Start& s) { s.offer.interface_id = "00000000000000aa"; },
       "selected Internet interface is unavailable"},
      {"other game", [](Start& s) { s.game.slug = "other-game"; }, "ticket application mismatch"},
      {"routing against the offer",
       [](Start& s) {
         // The only case that supplies a routing; the others leave it empty and so never compare
         // its default exit with the offer.
         at::V1RoutingConfig config;
         config.route_set_id = "set-1";
         config.default_exit_region_id = "us";
         config.candidates = {{"eu", "eu-1", 10, {"relay-1"}, "relay-1", std::nullopt}};
         s.routing = config;
       },
       "routing default exit differs from the start offer"},
      {"switch is true", [](Start& s) { s.env["QUORVAN_V1_ALLOW_TEST_INGRESS"] = "true"; },
       "V1 ingress TLS identity is not an Quorvan host"},
      {"switch with a blank", [](Start& s) { s.env["QUORVAN_V1_ALLOW_TEST_INGRESS"] = "1 "; },
       "V1 ingress TLS identity is not an Quorvan host"},
      {"no test roots", [](Start& s) { s.env.erase("QUORVAN_V1_TEST_ROOT_PEM"); },
       "loopback test ingress requires QUORVAN_V1_TEST_ROOT_PEM"},
      {"address without port", [](Start& s) { s.offer.ingress_address = "127.0.0.1"; },
       "invalid V1 ingress address"},
      {"label ends in dash",
       [](Start& s) {
         // The domain matches here too; the fault is the hyphen at the end of a label, which host
         // names do not allow.
         s.offer.ingress_tls_name = "edge-.fra.relays.example";
         s.env.clear();
       },
       "V1 ingress TLS identity is not an Quorvan host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    c.change(start);
    v1_data_plane::TicketClock clock;
    const auto refusals_before = clock.report_status().refusals;
    auto checked = check_v1_start(start.offer, start.executables, start.game, start.routing, clock,
                                  start.environment());
    if (c.error.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error().message;
      EXPECT_EQ(checked.value(), c.kind);
    } else {
      ASSERT_FALSE(checked.ok());
      // "?": a refusal of another module, whose texts that module's tests fix; it must come
      // before the interface step.
      if (c.error == "?") {
        EXPECT_NE(checked.error().message, "selected Internet interface is unavailable");
      } else {
        EXPECT_EQ(checked.error().message, c.error);
      }
    }
    // Evaluated for every case, so a bad MAC or a wrong claims version must leave the count alone.
    // The case is found by its name: renaming "expired ticket" breaks this expectation.
    EXPECT_EQ(clock.report_status().refusals > refusals_before,
              std::string(c.name) == "expired ticket");
  }
}

TEST(V1StartChecks, AValidityRefusalIsRecordedUnderServiceStart) {
  Start start;
  start.offer.ticket.claims.issued_at -= 7200;
  start.offer.ticket.claims.expires_at -= 7200;
  v1_data_plane::TicketClock clock;
  // Runs the ticket step alone. The reading to judge by and the clock that records the refusal are
  // separate arguments, so the caller decides which moment counts.
  auto checked = verify_v1_route_ticket(start.offer, start.executables, clock.read(), clock);
  ASSERT_FALSE(checked.ok());
  const auto status = clock.report_status();
  EXPECT_EQ(status.refusals, 1u);
  ASSERT_TRUE(status.last_refusal);
  EXPECT_EQ(status.last_refusal->stage, "service_start");
}

// A further path keeps the kind of ingress its session started with and reads the test
// switch on every offer; a ticket refused for its window is recorded under "path_offer".
TEST(V1StartChecks, ASessionPathOfferKeepsTheSessionsIngress) {
  struct Case {
    const char* name;
    std::function<void(Start&)> change;
    // The kind the running session started with. It is handed in, so an offer that would pass on
    // its own is still refused when its ingress is of the other kind.
    V1IngressKind session = V1IngressKind::loopback_test;
    std::string error;  // empty: passes
    bool refusal_recorded = false;
  };
  const Case cases[] = {
      {"loopback session, loopback offer", [](Start&) {}, V1IngressKind::loopback_test, ""},
      {"relay-host session, loopback offer", [](Start&) {}, V1IngressKind::relay_host,
       "offer ingress differs from the session"},
      {"loopback session, relay-host offer",
       [](Start& s) { s.offer.ingress_tls_name = "edge-1.fra.relays.example"; },
       V1IngressKind::loopback_test, "offer ingress differs from the session"},
      {"switch turned off while running",
       [](Start& s) { s.env.erase("QUORVAN_V1_ALLOW_TEST_INGRESS"); }, V1IngressKind::loopback_test,
       "V1 ingress TLS identity is not an Quorvan host"},
      {"other executables", [](Start& s) { s.executables = {"other.exe"}; },
       V1IngressKind::loopback_test, "selected executables do not match the route ticket"},
      {"expired ticket",
       [](Start& s) {
         s.offer.ticket.claims.issued_at -= 7200;
         s.offer.ticket.claims.expires_at -= 7200;
       },
       V1IngressKind::loopback_test, "?", true},
      {"missing interface", [](Start& s) { s.offer.interface_id = "00000000000000aa"; },
       V1IngressKind::loopback_test, "selected Internet interface is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    c.change(start);
    v1_data_plane::TicketClock clock;
    auto checked = check_session_path_offer(start.offer, start.executables, c.session, clock,
                                            start.environment());
    if (c.error.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error().message;
      // Success carries a value as well, and for an offer whose interface id was left alone it
      // must test false; ok() by itself would not show that.
      EXPECT_FALSE(checked.value());
    } else {
      ASSERT_FALSE(checked.ok());
      if (c.error != "?") {
        EXPECT_EQ(checked.error().message, c.error);
      }
    }
    const auto status = clock.report_status();
    // The clock is new for each case, so the exact count can be checked: 1 for the expired ticket
    // and 0 for all other refusals.
    EXPECT_EQ(status.refusals, c.refusal_recorded ? 1u : 0u);
    if (c.refusal_recorded) {
      ASSERT_TRUE(status.last_refusal);
      EXPECT_EQ(status.last_refusal->stage, "path_offer");
    }
  }
}

// A handed-over time is adopted unless the clock refuses it, which is said under its label.
TEST(V1StartChecks, AClientTimeIsAdoptedOrSaidToBeUnused) {
  v1_data_plane::TicketClock clock;
  // With no time handed over there is nothing to adopt. This call comes before stderr is captured,
  // so its output is not judged.
  EXPECT_FALSE(adopt_v1_client_time(clock, std::nullopt));
  // Only unix_ms is set, so nothing backs the time and the clock must turn it down. The third
  // argument of the call below becomes the label in the message.
  at::V1ServerTime unproven;
  unproven.unix_ms = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(adopt_v1_client_time(clock, unproven, "group answer"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "V1 group answer: control-plane time reference not used (stale, replayed or without "
            "provenance)\n");
}

}  // namespace
}  // namespace quorvan::v1_client_service
