#include "v1_client_service/account_route_refresh.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <set>
#include <string>
#include <variant>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/try.hpp"
#include "v1_client_service/initial_route_plan.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;
using PlanList = std::vector<std::shared_ptr<AccountRoutePlan>>;

bool stop_published(const RouteStopReceiver& stop) {
  return stop.has_changed() || stop.sender_gone();
}

struct AddressOrder {
  bool operator()(const api_types::IpAddress& a, const api_types::IpAddress& b) const {
    return std::tie(a.v6, a.octets) < std::tie(b.v6, b.octets);
  }
};

class AccountBackendPlanSource final : public AccountRoutePlanSource {
 public:
  explicit AccountBackendPlanSource(std::shared_ptr<Gen2AccountBackend> account)
      : account_(std::move(account)) {}

  asio::awaitable<base::Result<api_types::Gen2InitialRouteResponse>>
  request_account_initial_route_plan(std::vector<api_types::Gen2InitialRouteGame> games,
                                     std::vector<api_types::IpAddress>) override {
    // The same exchange as a selection's: the address set names the plans' targets, not the
    // catalogue's probe relays, so it narrows nothing here.
    auto reply = co_await request_session_route_plan(*account_, std::move(games));
    co_return reply;
  }

  asio::awaitable<v1_data_plane::TicketClockEstimate> read_ticket_clock() override {
    v1_data_plane::TicketClockEstimate estimate;
    {
      std::lock_guard lock(account_->session->lock);
      const auto& session = account_->session->session;
      // Unset reads as this PC's clock, as the session's own routines read it.
      if (session.ticket_clock) estimate = session.ticket_clock();
    }
    co_return estimate;
  }

 private:
  std::shared_ptr<Gen2AccountBackend> account_;
};

}  // namespace

std::shared_ptr<AccountRoutePlanSource> account_backend_route_plan_source(
    std::shared_ptr<Gen2AccountBackend> account) {
  return std::make_shared<AccountBackendPlanSource>(std::move(account));
}

api_types::Gen2InitialRouteGame game_route_request(const AccountRoutePlan& plan) {
  api_types::Gen2InitialRouteGame game;
  for (const auto& [exit, target] : plan.targets) {
    if (target.relay_binding && target.relay_binding->relay_path) {
      game.relay_path = *target.relay_binding->relay_path;
      break;
    }
  }
  game.slug = plan.slug;
  for (const auto& [exit, target] : plan.targets) game.eligible_exit_relay_ids.push_back(exit);
  return game;
}

std::vector<api_types::IpAddress> family_address_set(const PlanList& plans) {
  std::set<api_types::IpAddress, AddressOrder> addresses;
  for (const auto& plan : plans) {
    for (const auto& [exit, target] : plan->targets) {
      addresses.insert(target.address.ip);
      if (target.relay_binding && target.relay_binding->relay_path &&
          target.relay_binding->relay_path_address) {
        addresses.insert(*target.relay_binding->relay_path_address);
      }
    }
  }
  return {addresses.begin(), addresses.end()};
}

asio::awaitable<base::Result<RouteRefreshOutcome>> refresh_family_route_plans(
    AccountRoutePlanSource& source, const PlanList& plans, RouteStopReceiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (plans.size() > kMaxFamilyRoutePlans) co_return base::fail("account route plan capacity");
  const auto started_at = std::chrono::steady_clock::now();
  std::vector<api_types::Gen2InitialRouteGame> games;
  std::set<std::string> slugs;
  for (const auto& plan : plans) {
    if (!slugs.insert(plan->slug).second) co_return base::fail("duplicate account route plan");
    games.push_back(game_route_request(*plan));
  }
  auto addresses = family_address_set(plans);

  if (stop_published(stop)) co_return RouteRefreshOutcome::stopped;
  auto requesting =
      source.request_account_initial_route_plan(std::move(games), std::move(addresses));
  auto stopping = base::until_changed(stop);
  auto racing = std::move(requesting) || std::move(stopping);
  auto reply = co_await std::move(racing);
  if (reply.index() == 1 || stop_published(stop)) co_return RouteRefreshOutcome::stopped;
  auto batch = std::get<0>(std::move(reply));
  QUORVAN_CO_TRY(batch);

  auto reading = source.read_ticket_clock();
  auto stopping_read = base::until_changed(stop);
  auto reading_raced = std::move(reading) || std::move(stopping_read);
  auto clock = co_await std::move(reading_raced);
  if (clock.index() == 1 || stop_published(stop)) co_return RouteRefreshOutcome::stopped;
  const auto estimate = std::get<0>(clock);

  const auto& destination_plans = batch.value().plans;
  if (destination_plans.size() > plans.size()) {
    co_return base::fail("unexpected routing batch count");
  }
  std::set<std::string> seen;
  for (const auto& destination : destination_plans) {
    if (!seen.insert(destination.slug).second) {
      co_return base::fail("duplicate routing batch game");
    }
    auto game = std::find_if(plans.begin(), plans.end(),
                             [&](const auto& plan) { return plan->slug == destination.slug; });
    if (game == plans.end()) co_return base::fail("unexpected routing batch game");
    // A refused update keeps that game's previous route state; the batch goes on.
    (void)apply_destination_plan_update(**game, destination, started_at, estimate);
  }
  co_return RouteRefreshOutcome::done;
}

asio::awaitable<base::Result<RouteRefreshOutcome>> refresh_account_route_plans(
    AccountRoutePlanSource& source, PlanList plans, RouteStopReceiver stop) {
  if (plans.size() > kMaxAccountRoutePlans) {
    plans.clear();
    co_return base::fail("account dual-family route plan capacity");
  }
  bool refused = false;
  for (unsigned family : {4u, 6u}) {
    if (stop_published(stop)) co_return RouteRefreshOutcome::stopped;
    PlanList collected;
    for (const auto& plan : plans) {
      if (route_plan_family(*plan) == family) collected.push_back(plan);
    }
    if (collected.empty()) continue;
    auto step = co_await refresh_family_route_plans(source, collected, stop);
    // A family's reason is not passed on: the caller only learns that a family was refused.
    if (!step.ok()) {
      refused = true;
      continue;
    }
    if (step.value() == RouteRefreshOutcome::stopped) co_return RouteRefreshOutcome::stopped;
  }
  if (refused) co_return base::fail("family route refresh refused");
  co_return RouteRefreshOutcome::done;
}

asio::awaitable<void> run_account_route_refresh_task(
    std::shared_ptr<AccountRoutePlanSource> source, std::shared_ptr<AccountRoutePlanList> list,
    std::shared_ptr<const std::atomic<bool>> running, RouteStopReceiver stop,
    std::chrono::milliseconds interval) {
  auto next = base::Clock::now() + interval;
  // The running flag is read before every wait, so a session already retired waits for nothing.
  while (running->load()) {
    if (!stop_published(stop) && base::Clock::now() < next) {
      // The tick, or the stop's publication first.
      auto stopped = base::until_changed(stop);
      auto tick = base::pause_until(next);
      (void)co_await base::first_of(std::move(stopped), std::move(tick));
    }
    if (stop_published(stop) || !running->load()) co_return;
    // Ticks keep their spacing; one missed while a refresh ran is not made up.
    next += interval;
    if (next <= base::Clock::now()) next = base::Clock::now() + interval;
    auto live = list->lane.call([&list] {
      PlanList alive;
      std::erase_if(list->plans, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : list->plans) {
        if (auto plan = weak.lock()) alive.push_back(std::move(plan));
      }
      return alive;
    });
    if (live.empty()) continue;
    auto refreshed = co_await refresh_account_route_plans(*source, std::move(live), stop);
    if (refreshed && *refreshed == RouteRefreshOutcome::stopped) co_return;
  }
}

}  // namespace quorvan::v1_client_service
