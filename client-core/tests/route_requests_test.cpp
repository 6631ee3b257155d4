/*
 * Checks how a path request found in a service status becomes a prepared backend call, with its
 * endpoint, body and sequence number, or nothing at all. Both tests start from asking(), a status
 * that meets the conditions, and change one detail at a time, so a differing result can be traced
 * to that detail.
 */
#include "client_core/route_requests.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/record.hpp"

namespace quorvan::client_core {
namespace {

namespace at = api_types;

// An active route whose multipath asks for a standby path.
at::V1ServiceStatus asking() {
  // The fields set here are what preparation depends on; removing the game, the logical route, the
  // session group or the primary session from it leaves nothing to prepare.
  at::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = "test-game";
  status.logical_route = "eu-west-fra";
  at::V1MultipathStatus multipath;
  multipath.session_group = "group-1";
  at::V1PathRequest request;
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
  EXPECT_EQ(prepared->endpoint, "v1/routes/standby");
  EXPECT_EQ(prepared->request_seq, 9u);
  // The request comes from the status's own multipath and not from a route set, so the session
  // group serves as the key while the command names no group.
  EXPECT_FALSE(prepared->command_group);
  EXPECT_EQ(
      base::json::write_json(prepared->body),
      R"({"primary_session_id":"s1","attached_session_ids":["s2"],"session_group":"group-1",)"
      R"("device_id":"device-1","game_slug":"test-game","destination_region_id":"fra",)"
      R"("measurement_context_id":"ctx-1","interface_measurements":[],"client_latencies":[]})");

  // Without a measurement context the key is written as null; a route without "-" is its own
  // region.
  auto status = asking();
  // The region is the part after the last "-": eu-west-fra gave fra above, and plain fra gives fra
  // again. The two bodies therefore differ only in measurement_context_id.
  status.logical_route = "fra";
  auto bare = prepare_v1_path_request(status, "device-1", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(base::json::write_json(bare->body),
            R"({"primary_session_id":"s1","attached_session_ids":["s2"],"session_group":"group-1",)"
            R"("device_id":"device-1","game_slug":"test-game","destination_region_id":"fra",)"
            R"("measurement_context_id":null,"interface_measurements":[],"client_latencies":[]})");
}

TEST(PathRequestPreparation, EachKindHasItsEndpointAndAnythingElseYieldsNothing) {
  struct Case {
    const char* name;
    std::function<void(at::V1ServiceStatus&)> edit;
    const char* endpoint;  // none: nothing prepared
  };
  // Returns a reference, so an edit changes the status itself. It dereferences both optionals, so
  // it is only for cases that leave them set.
  auto request = [](at::V1ServiceStatus& s) -> at::V1PathRequest& {
    return *s.multipath->path_request;
  };
  // Kinds match exactly, including letter case. The kind is "recovery" while its endpoint ends in
  // "recover", so the kind "recover" yields nothing. A request that is already connecting is not
  // prepared again.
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
    auto status = asking();
    c.edit(status);
    auto prepared = prepare_v1_path_request(status, "device-1", std::nullopt);
    // A null endpoint marks the cases that must yield nothing. The assertion stops the test before
    // an empty result is dereferenced.
    if (c.endpoint) {
      ASSERT_TRUE(prepared);
      EXPECT_EQ(prepared->endpoint, c.endpoint);
    } else {
      EXPECT_FALSE(prepared);
    }
  }
}

}  // namespace
}  // namespace quorvan::client_core
