#pragma once

// A development route's request over the test relay, and a route set whose one exit is the
// region of the request's primary offer.

#include <memory>

#include "support/one_exit_routing.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_route_task.hpp"

namespace quorvan::v1_client_service::testing_support {

struct OneExitRoute {
  V1RouteRequest request;
  std::shared_ptr<v1_data_plane::RouteSet> route_set;
};

inline OneExitRoute one_exit_route(testing::TestRelay& relay) {
  OneExitRoute route;
  route.request.game.slug = "test-game";
  route.request.game.process_matchers = {api_types::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}};
  auto claims = testing::test_route_claims();
  claims.matchers_sha256 =
      v1_data_plane::digest_process_matchers(route.request.game.process_matchers);
  route.request.primary = relay.offer(claims);
  v1_data_plane::RouteSetConfig config;
  config.routing = std::make_unique<OneExit>(v1_data_plane::region_key_of(claims.logical_route));
  route.route_set = v1_data_plane::create_route_set(std::move(config));
  return route;
}

}  // namespace quorvan::v1_client_service::testing_support
