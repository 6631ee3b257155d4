/*
 * Covers the API addresses, the client context built from them, and the session, credential and
 * routing state that the context carries. Tests that build a context call shared_machine_root
 * first, then work through handles cloned from its route client. A clone shares its cells with the
 * original, so a change made through one is seen through the other. The last test needs no such
 * setup, because it fills in a bare context by hand.
 */
#include "client_core/settings/client_context.hpp"

#include <gtest/gtest.h>

#include "client_core/settings/credentials.hpp"
#include "support/shared_machine_root.hpp"

namespace quorvan::client_core {
namespace {

using namespace std::chrono_literals;

TEST(ApiUrl, ParsesJoinsAndLowersHosts) {
  auto url = route_rules::parse_api_url("HTTPS://Api.Quorvan.Example:8443/base/?x");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->host, "api.quorvan.example");
  EXPECT_EQ(url->port, 8443);
  // The path is appended to /base/ and the query is gone from the result. Scheme and host come out
  // in lower case.
  auto joined = route_rules::join_api_url(*url, "v1/account");
  ASSERT_TRUE(joined);
  EXPECT_EQ(route_rules::format_api_url(*joined),
            "https://api.quorvan.example:8443/base/v1/account");
  // The literal is split because "c" is a hexadecimal digit and would otherwise be read as part of
  // the \xBC escape. The host contains a "ü" and is stored in its ASCII form.
  auto idna = route_rules::parse_api_url(
      "https://B\xC3\xBC"
      "cher.example/");
  ASSERT_TRUE(idna) << idna.error().message;
  EXPECT_EQ(idna->host, "xn--bcher-kva.example");
  EXPECT_EQ(route_rules::parse_api_url("https://[::1]:9/")->host, "[::1]");
  // In turn: no scheme, a scheme that is not HTTP, an empty host, a user name, and a port above
  // 65535.
  for (const char* bad : {"api.example/", "ftp://h/", "https://:1/", "https://u@h/",
                          "https://h:99999/"}) {
    EXPECT_FALSE(route_rules::parse_api_url(bad)) << bad;
  }
}

TEST(ClientContext, IsolatedContextsHaveTheirOwnTokensAndAClosedPort) {
  (void)test::shared_machine_root();
  ClientContextConfig config{"https://api.example/", "https://routing.example/", "", {}};
  auto a = new_client_context(config, true);
  auto b = new_client_context(config, true);
  ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
  EXPECT_EQ(a->ipc_token.size(), 64u);
  EXPECT_NE(a->ipc_token, b->ipc_token);
  EXPECT_EQ(a->local_service_base.port, 0);
  EXPECT_EQ(a->generation, 0u);
  EXPECT_EQ(routing_request_target(*a).routing_api_base.host, "routing.example");
  // The shell's handle shares the route client's cells.
  set_api_session(clone_route_client(*a), std::string("t"));
  EXPECT_TRUE(snapshot_api_session(a->route_client));
  config.api_base = "http://api.example/";
  EXPECT_EQ(new_client_context(config, true).error().message, "remote API requires HTTPS");
  // Plain HTTP is refused for a remote host but accepted for the loopback address.
  config.api_base = "http://127.0.0.1:8080/";
  EXPECT_TRUE(new_client_context(config, true));
}

TEST(ClientContext, TheCurrentSavedSignInWinsOverTheEarlierEditions) {
  (void)test::shared_machine_root();
  const ClientContextConfig config{"https://api.example/", "https://routing.example/", "", {}};
  // Written alone at first, to show that the earlier entry is used when there is no current one.
  // With both present, the current one wins.
  ASSERT_TRUE(write_credential(kEarlierRefreshEntry, "earlier"));
  EXPECT_EQ(new_client_context(config, true)->refresh_token, "earlier");
  ASSERT_TRUE(write_credential(kRefreshEntry, "current"));
  auto context = new_client_context(config, true);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->refresh_token, "current");

  // Signing out forgets both, twice raises the floor twice, and a second sign-out still works.
  ASSERT_TRUE(sign_out(*context));
  ASSERT_TRUE(sign_out(*context));
  EXPECT_EQ(context->generation_floor->sign_in(), 2u);
  // The outer result reports whether the store could be read, the inner optional whether the entry
  // exists. A forgotten entry is therefore an empty value and not an error.
  EXPECT_FALSE(read_credential(kRefreshEntry)->has_value());
  EXPECT_FALSE(read_credential(kEarlierRefreshEntry)->has_value());
}

// Stopping routing or signing in anew: an order newer than every earlier one is current, and
// the route state and its request keys are gone.
TEST(ClientContext, AResetRouteClientTakesANewIntentThenEmptiesItsRouteState) {
  (void)test::shared_machine_root();
  auto context = new_client_context({"https://api.example/", "https://routing.example/", "", {}},
                                    true);
  ASSERT_TRUE(context) << context.error().message;
  // Taken before the reset, so that the test has an order that the reset must overtake.
  auto earlier = publish_connection_intent_order(context->route_client);
  ASSERT_TRUE(earlier) << earlier.error().message;
  auto& cells = context->route_client.cells();
  cells.in_flight_request_keys.insert("group/rs-1/4");
  cells.route_state = "state";
  const auto generation = current_route_generation(context->route_client);

  // The reset goes through a clone, while the checks below read the original client and the cells
  // reference taken from it. They pass only if the state is shared and cleared in place.
  auto reset = reset_route_client(clone_route_client(*context));
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_GT(*reset, *earlier);
  EXPECT_TRUE(is_current_connection_intent(context->route_client, *reset));
  EXPECT_FALSE(is_current_connection_intent(context->route_client, *earlier));
  EXPECT_TRUE(cells.in_flight_request_keys.empty());
  EXPECT_FALSE(cells.route_state);
  EXPECT_GT(current_route_generation(context->route_client), generation);
}

TEST(ClientContext, ATokenIsFreshUntilFiveSecondsBeforeItsEnd) {
  ClientContext context;
  const auto now = std::chrono::steady_clock::now();
  context.access_token = "t";
  // A token without a known end does not count as fresh.
  EXPECT_FALSE(access_token_fresh(context, now));
  context.access_expires_at = now + 5s;
  EXPECT_FALSE(access_token_fresh(context, now));
  // The bound is strict: exactly five seconds left is too late, five seconds and one nanosecond is
  // enough. Passing the time in lets this be tested without waiting.
  EXPECT_TRUE(access_token_fresh(context, now - 1ns));
}

}  // namespace
}  // namespace quorvan::client_core
