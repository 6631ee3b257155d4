#include "client_core/routing/route_request_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "api_types/backend/relay_probe.hpp"
#include "base/async_wait.hpp"
#include "base/json/record.hpp"
#include "client_core/settings/client_context.hpp"
#include "client_core/service/local_command_client.hpp"
#include "route_rules/probe_results.hpp"
#include "route_rules/remote_api_policy.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::client_core {

namespace asio = boost::asio;
namespace at = api_types;
namespace dp = v1_data_plane;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The operation, or none when `limit` passed first (the operation is then dropped).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

backend_client::Request authorised_post(const route_rules::ApiUrl& url, const ApiSession& session,
                                        std::string body) {
  backend_client::Request post;
  post.method = "POST";
  post.target = url.path;
  post.headers.push_back({"Authorization", "Bearer " + session.access_token});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = std::move(body);
  return post;
}

// The part of a logical route after its last "-", the whole text without one.
std::string_view route_region(std::string_view logical_route) {
  const auto dash = logical_route.rfind('-');
  return dash == std::string_view::npos ? logical_route : logical_route.substr(dash + 1);
}

dp::TicketClock& clock_of(const RouteRequestEnvironment& environment) {
  return environment.clock ? *environment.clock : client_ticket_clock();
}

void report(const RouteRequestEnvironment& environment, const std::string& line) {
  if (environment.report_line) {
    environment.report_line(line);
  } else {
    std::cerr << line << '\n';
  }
}

asio::awaitable<at::V1ServiceCommand> answer_exit_group(
    const RouteControlContext& context, const route_rules::ApiUrl& api_base,
    const ApiSession& session, const route_rules::ExitGroupTicketRequest& request,
    const RouteRequestEnvironment& environment) {
  auto failed = [&](std::string reason) {
    return at::V1ServiceCommand{at::V1ServiceCommand::GroupRequestFailed{request.request_seq,
                                                                         std::move(reason)}};
  };
  const auto start = SteadyClock::now();
  auto reply = co_await within(
      kExitGroupRequestDeadline,
      request_exit_group_ticket(*context.http_client(), api_base,
                                route_request_guard(context, session), session, request.body));
  if (!reply) co_return failed(std::string(kExitGroupDeadlineExceeded));
  if (!*reply) co_return failed(reply->error().message);
  auto& offers = reply->value();
  auto& clock = clock_of(environment);
  clock.record_control_plane_time(offers.primary.ticket.claims.issued_at, start,
                                  SteadyClock::now());
  if (auto checked = check_exit_group_offers(request.body, offers); !checked) {
    co_return failed(checked.error().message);
  }
  at::V1ServiceCommand::AddGroup add;
  add.request_seq = request.request_seq;
  add.route_set_id = request.body.route_set_id;
  add.primary = std::move(offers.primary);
  add.standby = std::move(offers.standby);
  add.server_time = clock.export_control_plane_time(SteadyClock::now());
  co_return at::V1ServiceCommand{std::move(add)};
}

asio::awaitable<at::V1ServiceCommand> answer_path(const RouteControlContext& context,
                                                  const route_rules::ApiUrl& api_base,
                                                  const ApiSession& session,
                                                  const route_rules::PathOfferRequest& request,
                                                  const RouteRequestEnvironment& environment) {
  auto failed = [&](std::string reason) {
    return at::V1ServiceCommand{at::V1ServiceCommand::PathRequestFailed{
        request.request_seq, std::move(reason), request.command_group}};
  };
  std::chrono::seconds limit{0};
  if (request.endpoint == route_rules::kRecoverRoute) {
    limit = kRecoverPathOfferDeadline;
  } else if (request.endpoint == route_rules::kOptimizeRoute ||
             request.endpoint == route_rules::kStandbyRoute) {
    limit = kPathOfferDeadline;
  } else {
    co_return failed(std::string(kInvalidPathRequestEndpoint));
  }
  auto offer = co_await within(
      limit, request_path_offer(*context.http_client(), api_base, context.cells().network_map_store,
                                route_request_guard(context, session), session, request.endpoint,
                                request.body, environment));
  if (!offer) co_return failed(std::string(kPathDeadlineExceeded));
  if (!*offer) co_return failed(offer->error().message);
  at::V1ServiceCommand::AddPath add;
  add.offer = std::move(offer->value());
  add.request_seq = request.request_seq;
  add.session_group = request.command_group;
  add.server_time = clock_of(environment).export_control_plane_time(SteadyClock::now());
  co_return at::V1ServiceCommand{std::move(add)};
}

}  // namespace

dp::TicketClock& client_ticket_clock() {
  static dp::TicketClock clock;
  return clock;
}

route_rules::ControlRequestGuard route_request_guard(const RouteControlContext& context,
                                                     const ApiSession& session) {
  route_rules::ControlRequestGuard guard;
  guard.side = route_rules::ControlSide::client;
  auto floor = context.cells().generation_floor;
  guard.pre_request_check = [context, session, floor]() -> base::Status {
    if (auto current = check_request_session(context, session); !current) return current;
    // The sign-in's routing credential passes the check every other routing request of the
    // client passes, so what one task learnt about it holds for all.
    if (!floor || !session.credential) return {};
    auto refused = refuse_credential_locally(*floor, session.credential->login, *session.credential);
    if (!refused) return {};
    if (const auto* rejected = std::get_if<V1AccessRejected>(&*refused)) {
      return base::fail(rejected->message());
    }
    return base::fail(CredentialRetired{}.display());
  };
  guard.busy_gate = context.cells().busy_gate;
  guard.on_unauthorized = [session, floor] {
    remember_refused_credential(session);
    // A rejected routing access: no task sends the credential again, and the sign-in renews it.
    if (session.credential) {
      remember_refused_credential(*session.credential);
      if (floor) retire_credential(*floor, *session.credential);
    }
  };
  return guard;
}

asio::awaitable<base::Result<at::V1SetTicketResponse>> request_exit_group_ticket(
    const backend_client::Client& client, route_rules::ApiUrl api_base,
    route_rules::ControlRequestGuard guard, ApiSession session, at::V1SetTicketRequest request) {
  if (auto access = route_rules::check_control_access(guard); !access)
    co_return base::fail(access.error());
  auto url = route_rules::join_api_url(api_base, "v1/routes/set-ticket");
  if (!url) co_return base::fail(url.error());
  std::string text;
  at::write_v1_set_ticket_request_json(request, text);
  auto reply = co_await route_rules::control_exchange(
      client, authorised_post(*url, session, std::move(text)), kExitGroupRequestDeadline,
      kExitGroupDeadlineExceeded);
  if (!reply) co_return base::fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return base::fail(route_rules::control_refusal_error(*reply, guard));
  }
  auto body = route_rules::read_control_response_body(*reply, route_rules::kControlResponseLimit);
  if (!body) co_return base::fail(body.error());
  auto offers = at::read_v1_set_ticket_response_json(*body);
  if (!offers) co_return base::fail(offers.error().text());
  co_return std::move(offers).value();
}

asio::awaitable<base::Result<at::V1TransportOffer>> request_path_offer(
    const backend_client::Client& client, route_rules::ApiUrl api_base,
    std::shared_ptr<route_rules::NetworkMapStore> store, route_rules::ControlRequestGuard guard,
    ApiSession session, std::string endpoint, at::PathRequestBody body,
    RouteRequestEnvironment environment) {
  auto catalog =
      co_await fetch_physical_relay_probe_catalog(client, api_base, session.access_token, guard);
  if (!catalog) co_return base::fail(catalog.error());
  if (store) {
    auto map = co_await route_rules::obtain_network_map(
        store, route_rules::read_network_map_generation(*store), std::move(catalog).value(),
        route_rules::kNetworkMapReuseAge, environment.probing);
    if (!map) co_return base::fail(map.error());
    body.interface_measurements = std::move(map->measurements);
    body.client_latencies = std::move(map->client_latencies);
  } else {
    // A listing that fails counts as no interface.
    auto listed = dp::enumerate_network_interfaces(environment.probing.adapters);
    auto interfaces = listed ? std::move(listed).value() : std::vector<dp::NetworkInterface>{};
    auto map =
        co_await route_rules::measure_network(std::move(catalog->relays), catalog->sampled_at,
                                              std::move(interfaces), environment.probing);
    body.interface_measurements = std::move(map.measurements);
    body.client_latencies = std::move(map.client_latencies);
  }
  // Read at every request: present with any value, an empty one included.
  if (std::getenv(kPathProbeDiagnosticsVariable.data()) != nullptr) {
    report(environment, "path probe summary: " +
                            route_rules::write_path_probe_summary(body.interface_measurements));
  }
  if (auto access = route_rules::check_control_access(guard); !access)
    co_return base::fail(access.error());
  const auto start = SteadyClock::now();
  auto url = route_rules::join_api_url(api_base, endpoint);
  if (!url) co_return base::fail(url.error());
  std::string written;
  at::write_v1_path_route_request_json(body, written);
  auto reply = co_await route_rules::control_exchange(
      client, authorised_post(*url, session, std::move(written)), kPathOfferDeadline,
      kPathDeadlineExceeded);
  if (!reply) co_return base::fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return base::fail(route_rules::control_refusal_error(*reply, guard));
  }
  auto text = route_rules::read_control_response_body(*reply, route_rules::kControlResponseLimit);
  if (!text) co_return base::fail(text.error());
  auto offer = at::read_v1_transport_offer_json(*text);
  if (!offer) co_return base::fail(offer.error().text());
  clock_of(environment).record_control_plane_time(offer->ticket.claims.issued_at, start,
                                                  SteadyClock::now());
  co_return std::move(offer).value();
}

base::Status check_exit_group_offers(const at::V1SetTicketRequest& request,
                                     const at::V1SetTicketResponse& reply) {
  auto matches = [&](const at::V1TransportOffer& offer) {
    const auto& claims = offer.ticket.claims;
    if (route_region(claims.logical_route) != request.exit_region_id) return false;
    if (claims.game_slug != request.game_slug) return false;
    if (request.exit_relay_id &&
        (claims.path.empty() || claims.path.back() != *request.exit_relay_id)) {
      return false;
    }
    return true;
  };
  if (!matches(reply.primary) || (reply.standby && !matches(*reply.standby))) {
    return base::fail(std::string(kDifferentExitOffered));
  }
  return {};
}

struct RouteRequestTasks::Shared {
  std::mutex mutex;
  std::size_t running = 0;
  std::vector<std::weak_ptr<RouteTaskHandle>> handles;
  std::vector<std::weak_ptr<base::Waker>> waiters;

  void ended() {
    std::vector<std::weak_ptr<base::Waker>> wake;
    {
      std::lock_guard lock(mutex);
      --running;
      wake = waiters;
    }
    for (auto& weak : wake) {
      if (auto waker = weak.lock()) waker->notify();
    }
  }
};

namespace {

class SpawnedRouteTask final : public RouteTaskHandle,
                               public std::enable_shared_from_this<SpawnedRouteTask> {
 public:
  explicit SpawnedRouteTask(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  bool finished() const override { return finished_.load(); }
  // The cancellation is emitted on the task's strand, where its waits run.
  void abort() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  const asio::any_io_executor& strand() const { return strand_; }
  asio::cancellation_signal& signal() { return signal_; }
  void mark_finished() { finished_.store(true); }

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> finished_{false};
};

}  // namespace

RouteRequestTasks::RouteRequestTasks(asio::any_io_executor executor)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

RouteRequestTasks::~RouteRequestTasks() {
  std::vector<std::weak_ptr<RouteTaskHandle>> handles;
  {
    std::lock_guard lock(shared_->mutex);
    handles = shared_->handles;
  }
  for (auto& weak : handles) {
    if (auto handle = weak.lock()) handle->abort();
  }
}

std::shared_ptr<RouteTaskHandle> RouteRequestTasks::start(asio::awaitable<void> body) {
  auto task = std::make_shared<SpawnedRouteTask>(asio::make_strand(executor_));
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
    std::erase_if(shared_->handles, [](const auto& weak) { return weak.expired(); });
    shared_->handles.push_back(task);
  }
  asio::co_spawn(task->strand(), std::move(body),
                 asio::bind_cancellation_slot(task->signal().slot(),
                                              [task, shared = shared_](std::exception_ptr) {
                                                task->mark_finished();
                                                shared->ended();
                                              }));
  return task;
}

std::size_t RouteRequestTasks::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

asio::awaitable<void> RouteRequestTasks::wait_idle() {
  auto waker = std::make_shared<base::Waker>();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->waiters.push_back(waker);
  }
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->running == 0) break;
    }
    co_await base::wait_notified(waker, base::kNoDeadline);
  }
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->waiters, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held == waker;
  });
}

asio::awaitable<void> RouteRequestTasks::stop() {
  std::vector<std::weak_ptr<RouteTaskHandle>> handles;
  {
    std::lock_guard lock(shared_->mutex);
    handles = shared_->handles;
  }
  for (auto& weak : handles) {
    if (auto handle = weak.lock()) handle->abort();
  }
  co_await wait_idle();
}

asio::awaitable<void> run_v1_route_request(RouteControlContext context, ApiSession session,
                                           route_rules::RouteRequest request,
                                           std::uint64_t generation,
                                           RouteRequestEnvironment environment) {
  auto& cells = context.cells();
  const bool exit_group = std::holds_alternative<route_rules::ExitGroupTicketRequest>(request);
  RoutePermits& permits = exit_group ? cells.exit_group_permits : cells.path_permits;
  if (!co_await permits.acquire()) co_return;
  RoutePermit permit(&permits);
  if (current_route_generation(context) != generation) co_return;

  auto fail_with = [&](std::string reason) {
    if (exit_group) {
      return at::V1ServiceCommand{at::V1ServiceCommand::GroupRequestFailed{
          std::get<route_rules::ExitGroupTicketRequest>(request).request_seq, std::move(reason)}};
    }
    const auto& path = std::get<route_rules::PathOfferRequest>(request);
    return at::V1ServiceCommand{at::V1ServiceCommand::PathRequestFailed{
        path.request_seq, std::move(reason), path.command_group}};
  };

  std::optional<at::V1ServiceCommand> command;
  auto api_base = route_rules::parse_api_url(context.api_base_url());
  if (auto busy = cells.busy_gate->read()) {
    command =
        fail_with(route_rules::control_busy_error(route_rules::ControlSide::client, *busy).message);
  } else if (!api_base) {
    command = fail_with(api_base.error().message);
  } else if (auto policy = route_rules::check_remote_api_policy(*api_base); !policy) {
    command = fail_with(policy.error().message);
  } else if (exit_group) {
    command = co_await answer_exit_group(context, *api_base, session,
                                         std::get<route_rules::ExitGroupTicketRequest>(request),
                                         environment);
  } else {
    command = co_await answer_path(context, *api_base, session,
                                   std::get<route_rules::PathOfferRequest>(request), environment);
  }

  // Signed out or in meanwhile: the answer belongs to a route state that is gone.
  if (current_route_generation(context) != generation) co_return;
  auto posted = co_await send_local_command(context, *command);
  if (!posted) report(environment, std::string(kRouteRequestNotApplied) + posted.error().message);
}

void schedule_v1_route_requests(RouteRequestTasks& tasks, const RouteControlContext& context,
                                const at::V1ServiceStatus& status, const std::string& device_id,
                                std::optional<std::string> measurement_context_id,
                                std::uint64_t generation, RouteRequestEnvironment environment) {
  if (current_route_generation(context) != generation) return;
  auto session = snapshot_api_session(context);
  if (!session) return;
  auto& cells = context.cells();
  for (auto& request :
       route_rules::collect_v1_route_requests(status, device_id, measurement_context_id)) {
    auto key = route_rules::route_request_key(request);
    {
      std::lock_guard lock(cells.keys_lock);
      // At the limit, this request and every later one are dropped until the next reset.
      if (cells.in_flight_request_keys.size() >= route_rules::kRouteRequestKeyLimit) return;
      if (!cells.in_flight_request_keys.insert(std::move(key)).second) continue;
    }
    auto handle = tasks.start(run_v1_route_request(clone_route_control_context(context), *session,
                                                   std::move(request), generation, environment));
    track_route_task(context, std::move(handle));
  }
}

}  // namespace quorvan::client_core
