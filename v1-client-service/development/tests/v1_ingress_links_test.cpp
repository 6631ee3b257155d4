// The development route's ingress links: one recipe per ingress relay, at most sixteen relays,
// and a link opened ahead handed to exactly its recipe once, counted.

#include "v1_ingress_links.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/fixtures/test_relay.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;

dp::PreparedKey recipe_on_port(std::uint16_t port) {
  auto address = *api_types::parse_socket_address("127.0.0.1:1");
  address.port = port;
  return {"relay.quorvan.test", dp::SystemRouting{}, address};
}

TEST(IngressLinks, SixteenRelaysAreRecordedAndARecordedOneIsReplaced) {
  asio::io_context io;
  V1IngressLinks links(io.get_executor(), {});
  for (std::uint16_t i = 0; i < kV1IngressRecipeLimit; ++i) {
    EXPECT_EQ(links.take_for("relay-" + std::to_string(i), recipe_on_port(1000 + i)), nullptr);
  }
  EXPECT_EQ(links.recipe_count(), kV1IngressRecipeLimit);
  links.take_for("relay-16", recipe_on_port(2000));
  EXPECT_FALSE(links.recipe_of("relay-16")) << "a seventeenth relay is not recorded";
  links.take_for("relay-3", recipe_on_port(3000));
  ASSERT_TRUE(links.recipe_of("relay-3"));
  EXPECT_EQ(links.recipe_of("relay-3")->ingress.port, 3000);
  EXPECT_EQ(links.recipe_count(), kV1IngressRecipeLimit);
}

TEST(IngressLinks, AnOffersRecipeNeedsARelayPathAndASocketAddress) {
  testing::TestRelay relay;
  auto offer = relay.offer(testing::test_route_claims());
  offer.ticket.claims.path = {"relay-1", "relay-2"};
  auto recipe = ingress_recipe_of(offer, dp::SystemRouting{});
  ASSERT_TRUE(recipe);
  EXPECT_EQ(recipe->tls_name, offer.ingress_tls_name);
  EXPECT_EQ(recipe->ingress, *api_types::parse_socket_address(relay.ingress_address()));

  auto no_path = offer;
  no_path.ticket.claims.path.clear();
  EXPECT_FALSE(ingress_recipe_of(no_path, dp::SystemRouting{}));
  auto host_name = offer;
  host_name.ingress_address = "relay.quorvan.test:443";
  EXPECT_FALSE(ingress_recipe_of(host_name, dp::SystemRouting{}));
}

TEST(IngressLinks, ALinkOpenedAheadGoesOnceToExactlyItsRecipeAndIsCounted) {
  testing::TestRelay relay;
  asio::io_context io;
  V1IngressLinks links(io.get_executor(), {relay.ca_der()});
  const dp::PreparedKey recipe{testing::TestRelay::kTlsName, dp::SystemRouting{},
                               *api_types::parse_socket_address(relay.ingress_address())};
  links.prepare_relay_connection({"target", recipe.ingress, recipe.tls_name});
  io.run();
  io.restart();
  EXPECT_EQ(links.link_counters().opened, 1u);

  dp::PreparedKey elsewhere = recipe;
  elsewhere.choice = dp::FixedSourceAddress{*api_types::parse_ip_address("127.0.0.1")};
  EXPECT_EQ(links.take_for("relay-1", elsewhere), nullptr);
  EXPECT_NE(links.take_for("relay-1", recipe), nullptr);
  EXPECT_EQ(links.take_for("relay-1", recipe), nullptr);
  EXPECT_EQ(links.link_counters().used, 1u);

  // Once a route's routing changes, what it opened ahead is gone.
  links.prepare_relay_connection({"target", recipe.ingress, recipe.tls_name});
  io.run();
  io.restart();
  links.shutdown_client_sessions();
  EXPECT_EQ(links.take_for("relay-1", recipe), nullptr);
}

}  // namespace
}  // namespace quorvan::v1_client_service
