#include "v1_ingress_links.hpp"

namespace quorvan::v1_client_service {

namespace dp = v1_data_plane;

V1IngressLinks::V1IngressLinks(boost::asio::any_io_executor executor,
                               std::vector<api_types::Bytes> roots,
                               dp::PreparedConnections::MonotonicClock now)
    : executor_(executor), pool_(std::move(executor), std::move(roots), {}, std::move(now)) {}

std::unique_ptr<dp::RelayConnection> V1IngressLinks::take_for(const std::string& ingress_relay_id,
                                                              const dp::PreparedKey& recipe) {
  return lane_.call([&] {
    if (recipes_.size() < kV1IngressRecipeLimit || recipes_.contains(ingress_relay_id)) {
      recipes_.insert_or_assign(ingress_relay_id, recipe);
    }
    return pool_.take(recipe);
  });
}

std::optional<dp::PreparedKey> V1IngressLinks::recipe_of(
    const std::string& ingress_relay_id) const {
  return lane_.call([&]() -> std::optional<dp::PreparedKey> {
    auto found = recipes_.find(ingress_relay_id);
    if (found == recipes_.end()) return std::nullopt;
    return found->second;
  });
}

std::size_t V1IngressLinks::recipe_count() const {
  return lane_.call([this] { return recipes_.size(); });
}

dp::IngressLinkCounters V1IngressLinks::link_counters() const {
  return pool_.counters();
}

void V1IngressLinks::prepare_relay_connection(const dp::PreparedConnectionTarget& target) {
  dp::PreparedKey key{target.tls_name, dp::SystemRouting{}, target.ingress};
  lane_.call([&] {
    for (const auto& [relay, recipe] : recipes_) {
      if (recipe.ingress == target.ingress && recipe.tls_name == target.tls_name) {
        key.choice = recipe.choice;
        break;
      }
    }
  });
  pool_.prepare(key);
}

void V1IngressLinks::shutdown_client_sessions() {
  pool_.clear();
}

std::optional<dp::PreparedKey> ingress_recipe_of(const api_types::V1TransportOffer& offer,
                                                 const dp::InterfaceChoice& choice) {
  if (offer.ticket.claims.path.empty()) return std::nullopt;
  auto address = api_types::parse_socket_address(offer.ingress_address);
  if (!address) return std::nullopt;
  return dp::PreparedKey{offer.ingress_tls_name, choice, *address};
}

}  // namespace quorvan::v1_client_service
