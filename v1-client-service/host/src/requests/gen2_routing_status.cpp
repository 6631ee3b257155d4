#include "gen2_routing_status.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a status publication waits for the driver's samples of the account's scopes.
constexpr auto kStatusJoinLimit = 5s;

}  // namespace

AccountRoutingStatus RoutingStatusRead::routing_status() const {
  StatusApplications built;
  std::shared_ptr<LockedAccountSession> session;
  return gather_status(built, session);
}

asio::awaitable<AccountRoutingStatus> RoutingStatusRead::read_routing_status() {
  StatusApplications built;
  std::shared_ptr<LockedAccountSession> session;
  auto status = gather_status(built, session);
  const auto& controller = tables_.host->inputs().controller;
  if (built.samples.empty() || !controller || !session) co_return status;
  using namespace boost::asio::experimental::awaitable_operators;
  auto sampled = sample_status_families(built, controller->application_enrollment(),
                                        std::move(session), tables_.spawn);
  // Readers are never left waiting on the driver: past the limit the status goes out without
  // the games' figures, as for an account with no selection.
  asio::steady_timer bound(co_await asio::this_coro::executor, kStatusJoinLimit);
  auto limit = bound.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(sampled) || std::move(limit));
  if (raced.index() == 1) {
    status.applications.reset();
    status.scope_samples.clear();
    co_return status;
  }
  status.scope_samples = std::move(built.samples);
  co_return status;
}

AccountRoutingStatus RoutingStatusRead::gather_status(
    StatusApplications& built, std::shared_ptr<LockedAccountSession>& session) const {
  std::vector<std::string> routed;
  auto status = tables_.host->with_tables([&](auto& accounts, auto& registry) {
    AccountRoutingStatus read;
    auto found = accounts.find(tables_.key);
    if (found == accounts.end()) return read;
    // A session that stopped by itself (its proof past the grace) shows as inactive at once.
    if (!found->second.running()) found->second.activity->active = false;
    read.activity = found->second.activity;
    if (auto current = registry.current.find(tables_.key); current != registry.current.end()) {
      read.selection_revision = current->second;
      read.applications.emplace();
      if (auto games = registry.unavailable.find(tables_.key);
          games != registry.unavailable.end()) {
        read.unavailable_games = games->second;
      }
      // The games the selection gave a router, in target order.
      for (const auto& target : found->second.targets) {
        if (target.route_plan) routed.push_back(target.slug);
      }
      session = found->second.account->session;
    }
    return read;
  });
  // The controller's table is read with the host's tables released.
  const auto& controller = tables_.host->inputs().controller;
  if (status.applications && !routed.empty()) {
    auto scopes = controller && session ? controller->scopes_of_session(session)
                                        : std::vector<RegisteredScope>{};
    built = status_applications(routed, scopes);
    status.applications = built.applications;
    status.scope_samples = built.samples;
  }
  return status;
}

}  // namespace quorvan::v1_client_service
