/*
 * Checks how a service status is turned into requests for the control plane: path offers from
 * multipath state, and exit group tickets from a route set. Two builders supply complete statuses,
 * and the tests then remove or change one part to show what each request depends on. Requests
 * exist only while the route is active or waiting for its process. The last test covers how a
 * route is joined to the base address.
 */
#include "route_rules/route_requests.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/record.hpp"
#include "route_rules/api_url.hpp"

namespace quorvan::route_rules {
namespace {

namespace at = api_types;

// An active route whose multipath asks for a standby path.
at::V1ServiceStatus asking() {
  at::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = "test-game";
  status.logical_route = "eu-west-fra";
  at::V1MultipathStatus multipath;
  multipath.session_group = "group-1";
  at::V1PathRequest request;
  // This number becomes the last part of the request key, "path:group-1:9".
  request.seq = 9;
  request.kind = "standby";
  request.primary_session_id = "s1";
  request.attached_session_ids = {"s2"};
  multipath.path_request = request;
  status.multipath = multipath;
  return status;
}

TEST(PathRequestPreparation, AnActiveRoutesRequestIsPreparedForItsEndpoint) {
  auto prepared = prepare_v1_path_request(asking(), "device-1", "ctx-1");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->key_group, "group-1");
  // The endpoint follows from the kind of the path request, here "standby".
  EXPECT_EQ(prepared->endpoint, "v1/routes/standby");
  EXPECT_EQ(prepared->request_seq, 9u);
  // A request from the top-level multipath names no command group.
  EXPECT_FALSE(prepared->command_group);
  // The region "fra" is what follows the last "-" of "eu-west-fra". An unset route_set_id is left
  // out of the body altogether, unlike the measurement context below, and empty lists are still
  // written.
  EXPECT_EQ(
      base::json::write_json(prepared->body),
      R"({"primary_session_id":"s1","attached_session_ids":["s2"],"session_group":"group-1",)"
      R"("device_id":"device-1","game_slug":"test-game","destination_region_id":"fra",)"
      R"("measurement_context_id":"ctx-1","interface_measurements":[],"client_latencies":[]})");

  // Without a measurement context the key is written as null; a route without "-" is its own
  // region.
  auto status = asking();
  status.logical_route = "fra";
  auto bare = prepare_v1_path_request(status, "device-1", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(base::json::write_json(bare->body),
            R"({"primary_session_id":"s1","attached_session_ids":["s2"],"session_group":"group-1",)"
            R"("device_id":"device-1","game_slug":"test-game","destination_region_id":"fra",)"
            R"("measurement_context_id":null,"interface_measurements":[],"client_latencies":[]})");
}

// Kinds are matched exactly, and "recovery" is the kind while "recover" appears only in its
// endpoint. A missing session, group, game or route yields no request rather than an incomplete
// one.
TEST(PathRequestPreparation, EachKindHasItsEndpointAndAnythingElseYieldsNothing) {
  struct Case {
    const char* name;
    std::function<void(at::V1ServiceStatus&)> edit;
    const char* endpoint;  // none: nothing prepared
  };
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // edits would be lost. Both optionals must be set, as they are in the status built above.
  auto request = [](at::V1ServiceStatus& s) -> at::V1PathRequest& {
    return *s.multipath->path_request;
  };
  const Case cases[] = {
      {"optimize", [&](auto& s) { request(s).kind = "optimize"; }, "v1/routes/optimize"},
      {"recovery", [&](auto& s) { request(s).kind = "recovery"; }, "v1/routes/recover"},
      {"waiting for the process", [](auto& s) { s.state = "waiting_for_process"; },
       "v1/routes/standby"},
      {"another state", [](auto& s) { s.state = "stopped"; }, nullptr},
      {"recover", [&](auto& s) { request(s).kind = "recover"; }, nullptr},
      {"another letter case", [&](auto& s) { request(s).kind = "Optimize"; }, nullptr},
      {"none", [&](auto& s) { request(s).kind = "none"; }, nullptr},
      {"connecting", [&](auto& s) { request(s).connecting = true; }, nullptr},
      {"no primary session", [&](auto& s) { request(s).primary_session_id.reset(); }, nullptr},
      {"no session group", [](auto& s) { s.multipath->session_group.reset(); }, nullptr},
      {"no path request", [](auto& s) { s.multipath->path_request.reset(); }, nullptr},
      {"no multipath", [](auto& s) { s.multipath.reset(); }, nullptr},
      {"no game", [](auto& s) { s.game_slug.reset(); }, nullptr},
      {"no logical route", [](auto& s) { s.logical_route.reset(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh status for each case keeps one edit from leaking into the next.
    auto status = asking();
    c.edit(status);
    auto prepared = prepare_v1_path_request(status, "device-1", std::nullopt);
    if (c.endpoint) {
      ASSERT_TRUE(prepared);
      EXPECT_EQ(prepared->endpoint, c.endpoint);
    } else {
      EXPECT_FALSE(prepared);
    }
  }
}

// A route set of three exit groups and two ticket requests.
at::V1ServiceStatus route_set_asking() {
  auto status = asking();
  // Without the top-level path request, whatever is collected comes from the route set.
  status.multipath.reset();
  at::V1RouteSetStatus set;
  set.route_set_id = "rs-1";
  auto group = [](std::string region, std::string kind, std::uint64_t seq, bool start) {
    at::V1ExitGroupStatus g;
    g.exit_region_id = std::move(region);
    at::V1MultipathStatus multipath;
    // The region parameter has been moved from by now, so its text is read back from the group.
    multipath.session_group = "sg-" + g.exit_region_id;
    at::V1PathRequest request;
    request.seq = seq;
    request.kind = std::move(kind);
    request.primary_session_id = "s-" + g.exit_region_id;
    multipath.path_request = request;
    g.multipath = multipath;
    g.start_group = start;
    return g;
  };
  // The third group's kind differs in letter case from a known one, so it yields no request.
  set.groups = {group("fra", "optimize", 3, true), group("ams", "recovery", 4, false),
                group("lon", "Optimize", 5, false)};
  at::V1GroupRequest ticket;
  ticket.seq = 7;
  ticket.exit_region_id = "par";
  ticket.exit_relay_id = "relay-9";
  // A copy that differs only in its number and in being under way, so the flag alone explains why
  // it is skipped.
  at::V1GroupRequest connecting = ticket;
  connecting.seq = 8;
  connecting.connecting = true;
  set.group_requests = {ticket, connecting};
  status.route_set = set;
  return status;
}

// Three groups and two ticket requests give three requests: paths for "fra" and "ams", then the
// ticket numbered 7.
TEST(RouteRequestCollection, ARouteSetsGroupsAskForPathsThenTickets) {
  const auto requests = collect_v1_route_requests(route_set_asking(), "device-1", "ctx-1");
  ASSERT_EQ(requests.size(), 3u);
  // std::get throws if the variant holds the other kind, so this also checks the order.
  const auto& start = std::get<PathOfferRequest>(requests[0]);
  // The key joins the kind of request, the session group and the sequence number. Ticket keys use
  // the route set id instead, and their own prefix keeps the two kinds apart.
  EXPECT_EQ(route_request_key(requests[0]), "path:sg-fra:3");
  EXPECT_EQ(start.endpoint, kOptimizeRoute);
  EXPECT_EQ(start.body.destination_region_id, "fra");
  EXPECT_EQ(start.body.route_set_id, "rs-1");
  EXPECT_EQ(start.body.measurement_context_id, "ctx-1");
  EXPECT_FALSE(start.command_group);  // the start group is named by no group
  const auto& other = std::get<PathOfferRequest>(requests[1]);
  EXPECT_EQ(other.endpoint, kRecoverRoute);
  // Any group but the start group is named by its session group.
  EXPECT_EQ(other.command_group, "sg-ams");
  // "Optimize" is no kind; the connecting ticket request waits.
  const auto& ticket = std::get<ExitGroupTicketRequest>(requests[2]);
  EXPECT_EQ(route_request_key(requests[2]), "group:rs-1:7");
  // The standby wish was never set in the ticket request, and it is written as false rather than
  // left out.
  EXPECT_EQ(base::json::write_json(ticket.body),
            "{\"route_set_id\":\"rs-1\",\"device_id\":\"device-1\",\"game_slug\":\"test-game\","
            "\"exit_region_id\":\"par\",\"exit_relay_id\":\"relay-9\",\"want_standby\":false}");
}

TEST(RouteRequestCollection, WithoutARouteSetIdOnlyPathsAndOnlyWhileRouting) {
  auto status = route_set_asking();
  // A ticket request needs the route set id; a path request does not and simply goes without it.
  status.route_set->route_set_id.reset();
  const auto requests = collect_v1_route_requests(status, "device-1", std::nullopt);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    ASSERT_TRUE(std::holds_alternative<PathOfferRequest>(request));
    EXPECT_FALSE(std::get<PathOfferRequest>(request).body.route_set_id);
  }
  // The state of the whole service decides, so the groups' pending requests are not collected
  // either.
  status.state = "stopped";
  EXPECT_TRUE(collect_v1_route_requests(status, "device-1", std::nullopt).empty());
  // Without a route set: the top-level path request alone.
  const auto top = collect_v1_route_requests(asking(), "device-1", std::nullopt);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(route_request_key(top[0]), "path:group-1:9");
}

// Joining follows the usual rules for relative references: "/api" loses its last segment, while
// "/api/" is a directory and stays. A trailing slash in the base therefore changes the address
// that is called.
TEST(ApiRoutes, TheCatalogueRouteReplacesTheBasePathsLastSegment) {
  struct Case {
    std::string_view base;
    std::string_view url;
  } cases[] = {
      {"https://api.example/api", "https://api.example/v1/physical-relays/probes"},
      {"https://api.example/api/", "https://api.example/api/v1/physical-relays/probes"},
      {"https://api.example", "https://api.example/v1/physical-relays/probes"},
  };
  for (const auto& c : cases) {
    auto base = parse_api_url(c.base);
    ASSERT_TRUE(base.ok()) << c.base;
    auto joined = join_api_url(*base, kProbeCatalogRoute);
    ASSERT_TRUE(joined.ok()) << c.base;
    EXPECT_EQ(format_api_url(*joined), c.url) << c.base;
  }
}

}  // namespace
}  // namespace quorvan::route_rules
