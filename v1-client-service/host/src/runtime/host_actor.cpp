#include "v1_client_service/host_actor.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <utility>
#include <variant>

#include "base/async_wait.hpp"
#include "host_route_plans.hpp"
#include "host_router_retirement.hpp"
#include "host_router_start.hpp"
#include "queued_request_run.hpp"
#include "request_batch.hpp"
#include "routing_accounts.hpp"
#include "service_failure.hpp"
#include "v1_client_service/host_flag_waits.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;
using namespace std::chrono_literals;

namespace {

constexpr auto kMaintenanceInterval = 100ms;

bool is_stop_selection(const at::V1Gen2ClientCommand& command) {
  auto* selection = std::get_if<at::V1Gen2Selection>(&command.value);
  return selection && selection->games.empty();
}

// The acknowledgement the actor sends for a command it ran.
HostAcknowledgement command_acknowledgement(const PrincipalRequest& request,
                                            base::Result<HostAcknowledgement, ServiceError> result,
                                            const Bytes16& epoch) {
  auto echo = revision_echo(request.request.request);
  if (result.ok()) {
    HostAcknowledgement ack = std::move(result).value();
    ack.wire.request_id = request.request.request_id;
    ack.wire.selection_revision = echo;
    ack.wire.service_epoch = epoch;
    ack.wire.status_budget_ms = 0;
    ack.wire.state = at::V1Gen2AcknowledgementState::accepted_data;
    ack.wire.refusal.reset();
    return ack;
  }
  log_refused_request(request.request.request_id, request.request.request,
                      result.error().display());
  at::V1Gen2Refusal refusal = at::V1Gen2Refusal::request_refused;
  switch (classify_session_failure(result.error())) {
    case 3:
      refusal = at::V1Gen2Refusal::no_session;
      break;
    case 2:
      refusal = at::V1Gen2Refusal::enrollment_pending;
      break;
    default:
      break;
  }
  return plain_acknowledgement(request.request.request_id, echo, epoch, refusal);
}

// A success of these leaves nothing for a pending plan request to do.
bool empties_pending_plan(const at::V1Gen2ClientCommand& command) {
  return !std::holds_alternative<at::V1Gen2DiagnosticRequest>(command.value);
}

boost::asio::awaitable<PendingPlanRequest> keep_plan_request(PendingPlanRequest request) {
  co_return request;
}

boost::asio::awaitable<void> host_stopping(StopFlag::Receiver stop) {
  co_await wait_for_stop_flag(stop);
}

struct DeferredReply {
  std::optional<std::uint64_t> selection_revision;
  std::uint64_t request_id = 0;
  ReplySender reply;
};

// Whether the session that registered a router has been marked stopped.
bool session_stopped(const RoutingOwner& owner) {
  if (!owner || !owner->session) return false;
  std::lock_guard lock(owner->session->lock);
  return owner->session->session.stopped;
}

// The plans `owner`'s routers choose from. A router a command's plans kept goes on choosing from
// its own plan: that one, not the plan made for it and left unused, is what the owner's route
// refresh must keep current.
std::vector<SharedDestinationPlan> router_plans(const GameRouterSet& set,
                                                const AccountRouteKey& account,
                                                const RoutingOwner& owner) {
  std::vector<SharedDestinationPlan> plans;
  if (auto table = set.routers.find(account); table != set.routers.end()) {
    for (const auto& [name, router] : table->second) {
      if (router->owner != owner) continue;
      plans.insert(plans.end(), router->destination_plans.begin(),
                   router->destination_plans.end());
    }
  }
  return plans;
}

// The actor's maintenance tick: one timer, armed once a tick, that wakes the actor when it
// fires, so that the actor's waits between ticks arm no timer of their own. A wait that armed a
// timer and cancelled it at every wake-up cost a timer update, and the cancel a second hop
// through the shared workers, for each status a connection asked for.
class TickAlarm {
 public:
  TickAlarm(const boost::asio::any_io_executor& executor, std::shared_ptr<Waker> waker)
      : timer_(executor), waker_(std::move(waker)) {}

  // Replaces the alarm set before, if any.
  void set(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([waker = waker_](const boost::system::error_code& error) {
      if (!error) waker->notify();
    });
  }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<Waker> waker_;
};

class Actor {
 public:
  explicit Actor(HostActorInputs inputs) : in_(std::move(inputs)) {
    // The entry's retire value starts false: any change, even one made before the actor ran,
    // is a request to look.
    retire_ = in_.entry->retire.subscribe_unseen();
    retire_.add_waker(in_.entry->waker);
    in_.host_stop.add_waker(in_.entry->waker);
    if (in_.configuration) configuration_ = in_.configuration.borrow_and_update();
  }

  boost::asio::awaitable<std::optional<std::vector<PrincipalRequest>>> run() {
    if (in_.routers) {
      auto own = co_await boost::asio::this_coro::executor;
      start_router_set(in_.routers_on ? in_.routers_on : own);
    }
    auto next_tick = Clock::now() + kMaintenanceInterval;
    TickAlarm tick(co_await boost::asio::this_coro::executor, in_.entry->waker);
    tick.set(next_tick);
    while (true) {
      if (stop_seen(in_.host_stop)) break;
      if (auto request = in_.commands.try_receive()) {
        co_await run_batch(std::move(*request));
        maintain_routers();
        if (epilogue()) break;
        continue;
      }
      if (in_.commands.ended()) break;
      if (retire_.has_changed()) {
        bool asked = retire_.borrow_and_update();
        if (asked) {
          if (routers_idle()) {
            close_queue();
            break;
          }
          in_.entry->idle = false;
          // Its own change is seen on the next pass and reads false.
          in_.entry->retire.send(false);
        }
        continue;
      }
      if (in_.entry->resumed.take()) {
        if (!in_.dispatcher_stopped || !in_.dispatcher_stopped()) {
          in_.routing->start_account_session_checks();
        }
        continue;
      }
      if (in_.entry->logged_off.take()) {
        in_.entry->busy = true;
        in_.routing->request_account_sessions_stop();
        retire_stopped_sessions();
        co_await publish_status();
        if (epilogue()) break;
        continue;
      }
      if (in_.entry->status_wanted.take()) {
        in_.entry->busy = true;
        co_await publish_status();
        in_.entry->busy = false;
        continue;
      }
      auto now = Clock::now();
      if (now >= next_tick) {
        // Missed ticks are skipped, not burst.
        next_tick = now + kMaintenanceInterval;
        tick.set(next_tick);
        in_.entry->busy = true;
        in_.routing->maintain();
        maintain_configuration();
        prune_scope_wait_queue();
        maintain_routers();
        const bool planned = co_await plan_pending_request();
        if (planned) maintain_routers();
        retire_stopped_sessions();
        if (epilogue()) break;
        continue;
      }
      co_await base::wait_notified(in_.entry->waker, base::kNoDeadline);
    }
    co_await release_routers();
    co_return shut_down();
  }

 private:
  // The set's tasks run in the actor's own group; their ends wake the actor.
  void start_router_set(const boost::asio::any_io_executor& executor) {
    const auto& shares = *in_.routers;
    tasks_ = std::make_shared<base::TaskSet<bool>>(executor, in_.entry->waker);
    auto starter =
        shares.start_task
            ? shares.start_task
            : host_router_starter(tasks_, shares.process_permits,
                                  host_dispatcher_steps(shares.spawn_blocking, {}, shares.road));
    router_set_.emplace(new_game_router_set(shares.game_task_permits, shares.application_holds,
                                            shares.controller, std::move(starter)));
  }

  // The plans the last command left, the routers whose applications came free, and the drain
  // of the routers retired since the last step.
  void maintain_routers() {
    if (!router_set_) return;
    while (tasks_->take_finished()) {
    }
    auto& set = *router_set_;
    // Routers whose task ended report why before the plans replace anything.
    reap_ended_game_routers(set);
    if (auto update = in_.routing->take_router_plans()) {
      // A refusal ("service game task capacity") leaves the routers as they were.
      (void)refresh_game_router(set, in_.key, update->owner, std::move(update->entries));
      in_.routing->keep_router_plans(update->owner, router_plans(set, in_.key, update->owner));
    }
    review_game_setup_progress(set);
    prune_omitted_retirements(set);
    if (set.retired.empty()) return;
    auto drain = drain_retired_game_routers(std::exchange(set.retired, {}), set.application_holds,
                                            host_scope_stop_starter(tasks_, set.controller));
    set.omitted_retirements.push_back(start_group_task(*tasks_, std::move(drain)).finished);
  }

  // The routers a command let go leave before it is answered: their tasks, ending on the
  // command's stop of their scopes, are then never reaped as setup failures.
  void retire_routers_let_go() {
    auto retirement = in_.routing->take_router_retirement();
    if (!retirement || !router_set_) return;
    retire_routers_outside_selection(*router_set_, in_.key, retirement->kept, retirement->owner);
  }

  // An ended session leaves the table with its routers: they are stopped and retired now, so
  // none of them goes on choosing exits for a session that is gone, nor is reaped later as a
  // setup failure of its game. The host's sweep takes out every principal's ended sessions, so
  // a session another actor's sweep retired (it is stopped by then) lets its routers go here.
  void retire_stopped_sessions() {
    auto retired = in_.routing->retire_stopped_account_sessions();
    if (!router_set_) return;
    for (const auto& [account, table] : router_set_->routers) {
      for (const auto& [name, router] : table) {
        const auto& owner = router->owner;
        if (!session_stopped(owner) ||
            std::find(retired.begin(), retired.end(), owner) != retired.end()) {
          continue;
        }
        retired.push_back(owner);
      }
    }
    for (const auto& owner : retired) detach_session_from_host(*router_set_, owner);
  }

  // Retired scopes past their stop grace leave the controller's wait queue.
  void prune_scope_wait_queue() {
    if (!router_set_ || !router_set_->controller) return;
    router_set_->controller->prune_scope_wait_queue(std::chrono::steady_clock::now());
  }

  bool usable(const SharedConfiguration& snapshot) const {
    return in_.configuration_usable && in_.configuration_usable(snapshot);
  }

  // A newer snapshot, or one that stopped being usable, retires every router; their games wait
  // in the pending request for the snapshot to be usable. While the newest stays unusable every
  // tick does this again.
  void maintain_configuration() {
    if (!in_.configuration || !router_set_) return;
    if (!in_.configuration.has_changed() && usable(configuration_)) return;
    auto newest = in_.configuration.borrow_and_update();
    pending_ = in_.routing->retire_all_game_routers(*router_set_, newest, std::move(pending_));
    configuration_ = std::move(newest);
  }

  // Whether a pending request was planned.
  boost::asio::awaitable<bool> plan_pending_request() {
    if (!router_set_ || !usable(configuration_) || !pending_plan_due(pending_, *router_set_)) {
      co_return false;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    auto request = std::exchange(pending_, PendingPlanRequest{});
    // The backend exchanges of a plan do not hold up the host's stop, which is listed first.
    auto stopping = host_stopping(in_.host_stop);
    auto planned = in_.routing->plan_account_routes(std::move(request), *router_set_);
    auto raced = co_await (std::move(stopping) || std::move(planned));
    if (raced.index() == 1) pending_ = std::move(std::get<1>(raced));
    co_return true;
  }

  bool routers_idle() {
    return in_.routing->game_routers_idle() && (!router_set_ || game_routers_idle(*router_set_));
  }

  // Every router stopped and retired, then the actor's group waited out: the routers' tasks end
  // on their stop, the drain once their scopes retired.
  boost::asio::awaitable<void> release_routers() {
    if (!router_set_) co_return;
    const auto controller = router_set_->controller;
    auto drain = release_game_router_set(*router_set_, host_scope_stop_starter(tasks_, controller));
    if (drain) start_group_task(*tasks_, std::move(*drain));
    co_await tasks_->drain();
  }

  boost::asio::awaitable<void> publish_status() {
    auto read = in_.routing->read_routing_status();
    auto status = co_await std::move(read);
    // The routers' part of the status goes with the controller's: a status whose join did not
    // finish in time (no application list) reports neither.
    if (router_set_ && status.applications) {
      const auto owner = in_.routing->status_owner();
      status.setup_failures = account_setup_failures(*router_set_, in_.key);
      status.notice = index_entries_by_digest(*router_set_, in_.key, owner);
    }
    in_.entry->status.send(std::make_shared<const AccountRoutingStatus>(std::move(status)));
  }

  void close_queue() {
    closing_ = true;
    in_.commands.close();
  }

  // True when the actor may end now.
  bool epilogue() {
    bool idle = routers_idle();
    in_.entry->idle = idle;
    in_.entry->busy = false;
    if (in_.routing->routing_account_count() == 0 && idle) {
      close_queue();
      return true;
    }
    return false;
  }

  boost::asio::awaitable<void> run_batch(PrincipalRequest first) {
    in_.entry->busy = true;
    std::vector<PrincipalRequest> batch;
    batch.push_back(std::move(first));
    while (batch.size() < kMostBatch) {
      auto more = in_.commands.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    std::vector<const at::V1Gen2ClientCommand*> commands;
    for (const auto& r : batch) commands.push_back(&r.request.request);
    auto superseded = compute_superseded_by(commands);

    std::map<std::size_t, std::vector<DeferredReply>> deferred;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& request = batch[i];
      if (superseded[i]) {
        deferred[*superseded[i]].push_back({revision_echo(request.request.request),
                                            request.request.request_id, std::move(request.reply)});
        continue;
      }
      base::Result<HostAcknowledgement, ServiceError> result =
          base::fail(ServiceError::message("service stopping"));
      // A selection under a poisoned native epoch could route nothing: the run is ending, so it
      // is refused as the stop refuses it rather than accepted and dropped a moment later.
      const bool epoch_over =
          std::holds_alternative<at::V1Gen2Selection>(request.request.request.value) &&
          in_.dispatcher_stopped && in_.dispatcher_stopped();
      if (!epoch_over) {
        auto* routing = in_.routing.get();
        auto run = run_queued_principal_request(request, in_.host_stop, [routing, &request] {
          return routing->run_command_async(request);
        });
        auto outcome = co_await std::move(run);
        if (auto* ran = std::get_if<QueuedRequestResult>(&outcome)) result = std::move(*ran);
      }
      retire_routers_let_go();
      const bool succeeded = result.ok();
      auto ack = command_acknowledgement(request, std::move(result), in_.service_epoch);
      if (succeeded && empties_pending_plan(request.request.request)) pending_ = {};
      auto state = ack.wire.state;
      auto refusal = ack.wire.refusal;
      request.reply.send(std::move(ack));
      if (auto found = deferred.find(i); found != deferred.end()) {
        for (auto& d : found->second) {
          auto late =
              plain_acknowledgement(d.request_id, d.selection_revision, in_.service_epoch, refusal);
          late.wire.state = state;
          d.reply.send(std::move(late));
        }
        deferred.erase(found);
      }
    }
    co_await publish_status();
  }

  std::optional<std::vector<PrincipalRequest>> shut_down() {
    in_.routing->stop_local_account_sessions();
    in_.entry->status.send(std::make_shared<const AccountRoutingStatus>());
    if (!closing_) return std::nullopt;
    std::vector<PrincipalRequest> left;
    while (auto request = in_.commands.try_receive()) left.push_back(std::move(*request));
    return left;
  }

  HostActorInputs in_;
  Broadcast<bool>::Receiver retire_;
  bool closing_ = false;
  std::shared_ptr<base::TaskSet<bool>> tasks_;
  std::optional<GameRouterSet> router_set_;
  SharedConfiguration configuration_;
  PendingPlanRequest pending_;
};

}  // namespace

boost::asio::awaitable<base::Result<HostAcknowledgement, ServiceError>>
AccountRouting::run_command_async(const PrincipalRequest& request) {
  co_return run_command(request);
}

boost::asio::awaitable<AccountRoutingStatus> AccountRouting::read_routing_status() {
  co_return routing_status();
}

std::shared_ptr<Gen2AccountBackend> AccountRouting::status_owner() const {
  return nullptr;
}

std::unique_ptr<RouterPlanUpdate> AccountRouting::take_router_plans() {
  return nullptr;
}

void AccountRouting::keep_router_plans(const std::shared_ptr<Gen2AccountBackend>&,
                                       std::vector<SharedDestinationPlan>) {}

std::unique_ptr<RouterRetirement> AccountRouting::take_router_retirement() {
  return nullptr;
}

PendingPlanRequest AccountRouting::retire_all_game_routers(GameRouterSet& set,
                                                           SharedConfiguration configuration,
                                                           PendingPlanRequest previous) {
  // A routing without local accounts has no plans to empty.
  LocalSessionTable none;
  return v1_client_service::retire_all_game_routers(set, none, std::move(configuration),
                                                    std::move(previous));
}

boost::asio::awaitable<PendingPlanRequest> AccountRouting::plan_account_routes(
    PendingPlanRequest request, GameRouterSet&) {
  return keep_plan_request(std::move(request));
}

std::vector<std::optional<std::size_t>> compute_superseded_by(
    const std::vector<const at::V1Gen2ClientCommand*>& batch) {
  // A stop of routing is ordered by its revision; every other command carries no order.
  std::vector<BatchItem> items(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (is_stop_selection(*batch[i])) {
      items[i].order = std::get<at::V1Gen2Selection>(batch[i]->value).revision;
    }
  }
  const auto marks = mark_superseded_requests(items, 0, items.size());
  std::vector<std::optional<std::size_t>> result(batch.size());
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].superseded) result[i] = marks[i].newest;
  }
  return result;
}

boost::asio::awaitable<std::optional<std::vector<PrincipalRequest>>> run_host_actor(
    HostActorInputs inputs) {
  Actor actor(std::move(inputs));
  co_return co_await actor.run();
}

}  // namespace quorvan::v1_client_service
