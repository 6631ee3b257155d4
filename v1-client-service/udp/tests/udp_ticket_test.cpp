#include "v1_client_service/udp_ticket.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
namespace dp = v1_data_plane;

constexpr const char* kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIdentity = "acct-1.device-1@gen2.quorvan";

struct Ticket : ::testing::Test {
  quorvan::testing::TestRelay relay;
  dp::TicketClock clock;
  dp::SessionApplication game{"test-game", {at::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}}};
  UdpTicketRoute route{{"lr1", "exit-a", kDevice}, std::nullopt, false};

  at::V1TransportOffer good_offer() const {
    auto claims = quorvan::testing::test_route_claims();
    claims.account_id = kIdentity;
    claims.device_id = kDevice;
    claims.game_slug = game.game_slug;
    claims.logical_route = "lr1";
    claims.path = {"exit-a"};
    claims.matchers_sha256 = dp::digest_process_matchers(game.matchers);
    claims.executable_basenames = dp::collect_distinct_executables(game.matchers);
    auto offer = relay.offer(claims);
    offer.ingress_address = "93.184.216.10:443";
    return offer;
  }
};

TEST_F(Ticket, OfferRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(UdpTicketRoute&, at::V1TransportOffer&)> change;
    const char* expect;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {"good", [](auto&, auto&) {}, ""},
      {"uppercase registered device",
       [](UdpTicketRoute& r, auto&) { r.profile.device_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       "UDP registered device UUID shape"},
      {"account differs in case",
       [](auto&, at::V1TransportOffer& o) { o.ticket.claims.account_id = "Acct-1.device-1@gen2.quorvan"; },
       "UDP ticket account/device/route/physical exit changed"},
      {"other logical route",
       [](auto&, at::V1TransportOffer& o) { o.ticket.claims.logical_route = "lr2"; },
       "UDP ticket account/device/route/physical exit changed"},
      {"single hop route with two hops",
       [](UdpTicketRoute& r, at::V1TransportOffer& o) {
         r.single_hop = true;
         o.ticket.claims.path = {"entry-x", "exit-a"};
       },
       "UDP ticket account/device/route/physical exit changed"},
      {"manual path differs",
       [](UdpTicketRoute& r, at::V1TransportOffer& o) {
         r.manual_path = std::vector<std::string>{"entry-y", "exit-a"};
         o.ticket.claims.path = {"entry-x", "exit-a"};
       },
       "UDP ticket account/device/route/physical exit changed"},
      {"loopback ingress", [](auto&, at::V1TransportOffer& o) { o.ingress_address = "127.0.0.1:443"; },
       "UDP public ingress required"},
      {"port 25 ingress", [](auto&, at::V1TransportOffer& o) { o.ingress_address = "93.184.216.10:25"; },
       "UDP public ingress required"},
      {"mapped ipv6 ingress",
       [](auto&, at::V1TransportOffer& o) { o.ingress_address = "[::ffff:93.184.216.10]:443"; },
       "UDP public ingress required"},
      {"scoped ipv6 ingress",
       [](auto&, at::V1TransportOffer& o) { o.ingress_address = "[2606:4700::1%3]:443"; },
       "UDP public ingress required"},
      {"mac of 63", [](auto&, at::V1TransportOffer& o) { o.ticket.mac.pop_back(); },
       "UDP ticket MAC shape"},
      {"mac of 65", [](auto&, at::V1TransportOffer& o) { o.ticket.mac += "a"; },
       "UDP ticket MAC shape"},
      {"uppercase mac", [](auto&, at::V1TransportOffer& o) { o.ticket.mac[0] = 'A'; },
       "UDP ticket MAC shape"},
  };
  for (const auto& c : cases) {
    auto r = route;
    auto offer = good_offer();
    c.change(r, offer);
    auto checked = check_udp_ticket_offer(r, offer, kIdentity, game, clock);
    if (*c.expect == '\0') {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().message, c.expect) << c.name;
    }
  }
}

TEST_F(Ticket, PathRequestChecks) {
  const auto claims = good_offer().ticket.claims;
  auto request = [] {
    at::V1PathRequest r;
    r.kind = "recovery";
    r.seq = 4;
    r.primary_session_id = "s1";
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(UdpTicketRoute&, at::V1PathRequest&)> change;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"manual route",
       [](UdpTicketRoute& r, auto&) { r.manual_path = std::vector<std::string>{"exit-a"}; },
       "manual route uses exact path recovery"},
      {"recover", [](auto&, at::V1PathRequest& p) { p.kind = "recover"; },
       "UDP path request kind/sequence unsupported"},
      {"seq 0", [](auto&, at::V1PathRequest& p) { p.seq = 0; },
       "UDP path request kind/sequence unsupported"},
      {"connecting", [](auto&, at::V1PathRequest& p) { p.connecting = true; },
       "UDP path request kind/sequence unsupported"},
      {"four attached",
       [](auto&, at::V1PathRequest& p) {
         p.attached_session_ids = {"a", "b", "c", "d"};
       },
       "UDP path request session bounds"},
      {"empty primary", [](auto&, at::V1PathRequest& p) { p.primary_session_id = ""; },
       "UDP path request session bounds"},
      {"65-byte id",
       [](auto&, at::V1PathRequest& p) { p.attached_session_ids = {std::string(65, 'x')}; },
       "UDP path request session bounds"},
      {"other exit", [](UdpTicketRoute& r, auto&) { r.profile.exit_relay_id = "exit-b"; },
       "UDP path session changed"},
  };
  for (const auto& c : cases) {
    auto r = route;
    auto p = request();
    c.change(r, p);
    auto checked = check_udp_path_request(r, game.game_slug, claims, p);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message, c.expect) << c.name;
  }

  // A request that passes is prepared as the current ticket's route asks for it.
  auto prepared = check_udp_path_request(route, game.game_slug, claims, request());
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->endpoint, "v1/routes/recover");
  EXPECT_EQ(prepared->request_seq, 4u);
  ASSERT_FALSE(claims.session_group.empty());
  EXPECT_EQ(prepared->body.session_group, claims.session_group);
  EXPECT_EQ(prepared->body.primary_session_id, "s1");
  EXPECT_EQ(prepared->body.device_id, kDevice);
  EXPECT_EQ(prepared->body.game_slug, game.game_slug);
  EXPECT_EQ(prepared->body.destination_region_id, "lr1");
  EXPECT_FALSE(prepared->body.measurement_context_id);
  EXPECT_FALSE(prepared->body.route_set_id);

  // A ticket naming no session group leaves nothing to ask for.
  auto ungrouped = claims;
  ungrouped.session_group.clear();
  auto refused = check_udp_path_request(route, game.game_slug, ungrouped, request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "UDP same-exit path request unsupported");
}

}  // namespace
}  // namespace quorvan::v1_client_service
