#pragma once

// The development route's links to its ingress relays: per ingress relay the recipe of the last
// answered offer through it (interface, address, TLS name), and the route set's pool of links
// opened ahead of an offer, which a group's opening takes when one was made for exactly its
// recipe. Both sit behind the pool's own lock, always taken after the route holder's.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/transport_offer.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_data_plane/configuration/prepared.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kV1IngressRecipeLimit = 16;

class V1IngressLinks final : public v1_data_plane::IngressClient {
 public:
  V1IngressLinks(boost::asio::any_io_executor executor, std::vector<api_types::Bytes> roots,
                 v1_data_plane::PreparedConnections::MonotonicClock now = {});

  // Records `recipe` as the way to `ingress_relay_id` (replacing an earlier one; a relay beyond
  // the 16 already recorded is not recorded), then takes the link prepared for exactly it.
  std::unique_ptr<v1_data_plane::RelayConnection> take_for(
      const std::string& ingress_relay_id, const v1_data_plane::PreparedKey& recipe);
  std::optional<v1_data_plane::PreparedKey> recipe_of(const std::string& ingress_relay_id) const;
  std::size_t recipe_count() const;
  v1_data_plane::PreparedConnections& pool() { return pool_; }
  // The route's executor, which its links are prepared on.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  v1_data_plane::IngressLinkCounters link_counters() const override;
  // Opens a link to the target ahead of its offer, on the interface last recorded for that
  // address and TLS name (system routing when none is).
  void prepare_relay_connection(const v1_data_plane::PreparedConnectionTarget& target) override;
  // The links opened ahead go: the routing they were opened for has changed or ended.
  void shutdown_client_sessions() override;

 private:
  boost::asio::any_io_executor executor_;
  // Owns `recipes_`: the route-set commands take links on their command connections while the
  // route's own steps record and read the recipes.
  ScopeLane lane_;
  std::map<std::string, v1_data_plane::PreparedKey> recipes_;
  v1_data_plane::PreparedConnections pool_;
};

// The recipe of an offer through a relay path: none when the path is empty or the ingress
// address is not a socket address.
std::optional<v1_data_plane::PreparedKey> ingress_recipe_of(
    const api_types::V1TransportOffer& offer, const v1_data_plane::InterfaceChoice& choice);

}  // namespace quorvan::v1_client_service
