#include "host_router_start.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <map>

#include "platform/processes/executable_identity.hpp"
#include "router_publication.hpp"
#include "service_failure.hpp"
#include "udp_dispatch.hpp"
#include "v1_client_service/game_checks.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/scope_workers.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/udp_destination_binder.hpp"
#include "v1_data_plane/routing/route_selection.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"
#include "v1_gen2_tcp/relay_credentials.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

// A scope task that cannot run stores why and stops its scope; the router's monitor takes it.
void fail_scope_task(Gen2Scope& scope, const std::string& text) {
  store_scope_failure(scope, std::make_shared<const ServiceError>(ServiceError::message(text)));
  request_scope_stop(scope);
}

// What the road keeps of each scope it published, until the scope is retired.
struct RoadScope {
  RoutingOwner owner;
  base::Broadcast<bool>::Receiver retired;
  std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened;
  std::vector<driver::NativeTarget> targets;
  asio::any_io_executor executor;
};

// Shared by the steps of every router task of the host, which run on strands of their own.
struct RoadScopes {
  // Owns `scopes`: the router tasks' steps look their scopes up in the middle of a step (a
  // listener's and a UDP worker's start are plain calls).
  ScopeLane lane;
  std::map<std::uint64_t, RoadScope> scopes;

  std::optional<RoadScope> find(std::uint64_t number) {
    return lane.call([&]() -> std::optional<RoadScope> {
      auto found = scopes.find(number);
      if (found == scopes.end()) return std::nullopt;
      return found->second;
    });
  }
  std::optional<RoadScope> take(std::uint64_t number) {
    return lane.call([&]() -> std::optional<RoadScope> {
      auto found = scopes.find(number);
      if (found == scopes.end()) return std::nullopt;
      auto taken = std::move(found->second);
      scopes.erase(found);
      return taken;
    });
  }
};

asio::awaitable<base::Result<std::shared_ptr<Gen2Scope>, ServiceError>> publish_road_scope(
    std::shared_ptr<const HostScopeRoad> road, std::shared_ptr<RoadScopes> scopes,
    RoutingOwner owner, DispatchRecord record, VerifiedExecutable executable) {
  if (!record.publication) {
    co_return base::fail(ServiceError::message("start record carries no scope publication plan"));
  }
  ApplicationPublication request{owner ? owner->session : nullptr, std::move(executable),
                                 *record.publication};
  auto publishing = road->scope_port->publish_application(road->publisher, std::move(request));
  auto published = co_await std::move(publishing);
  if (!published) co_return base::fail(std::move(published).error());
  const auto executor = co_await asio::this_coro::executor;
  // The status names the scope by its game from here on.
  road->registry->name_scope_game(
      published->scope->number,
      ScopeGameName{record.game_name, published->opened ? published->opened->policy.policy : 0});
  scopes->lane.call([&] {
    scopes->scopes.insert_or_assign(
        published->scope->number, RoadScope{std::move(owner), published->retired, published->opened,
                                            record.publication->targets, executor});
  });
  co_return published->scope;
}

// The scope's accept dispatcher among its workers, its connections carried with the road's
// handles, the relay credentials and name of the scope's plan, the scope's published policy and
// its owner's endpoint permits.
void start_road_listener(const HostScopeRoad& road, RoadScopes& scopes,
                         const DispatchRecord& record, const std::shared_ptr<Gen2Scope>& scope,
                         const std::shared_ptr<GameRouterLink>& link) {
  auto entry = scopes.find(scope->number);
  if (!entry || !entry->opened || !entry->owner || !record.publication) {
    fail_scope_task(*scope, "scope not published for a listener");
    return;
  }
  if (!road.tcp) {
    fail_scope_task(*scope, "TCP relay connections not available in this build");
    return;
  }
  const auto& plan = *record.publication;
  if (!plan.transport) {
    fail_scope_task(*scope, "TCP relay credentials not available without an issued identity");
    return;
  }
  auto credentials = v1_gen2_tcp::relay_credentials_from_transport(*plan.transport);
  if (!credentials) {
    fail_scope_task(*scope, "TCP relay credentials: " + credentials.error().message);
    return;
  }
  auto context = std::make_shared<ScopeTcpContext>(*road.tcp);
  context->credentials = std::move(credentials).value();
  context->relay_name = plan.relay_name;
  context->policy = entry->opened->policy;
  context->targets = entry->targets;
  context->approved = plan.approved;
  context->permits = road.scope_port->endpoint_permits(*entry->owner);
  if (link) context->selection = tcp_route_selection(*link, plan.address_family == 1);
  // The game router takes this listener's connections from now on, once what the driver
  // published for the scope is seen to match the router's plan.
  if (context->selection) {
    if (auto set_up =
            set_up_router_selection(*context->selection, entry->opened, *road.scope_port);
        !set_up) {
      fail_scope_task(*scope, set_up.error().message);
      return;
    }
  }
  const auto executor = road.flows ? *road.flows : entry->executor;
  if (!road.scope_port->start_scope_listener(scope, std::move(context), record.game_name,
                                             executor)) {
    fail_scope_task(*scope, "game is not ProtectedReady");
  }
}

// The scope's UDP capture worker among its workers, on the plan its start record carries, the
// scope's native opening and its owner's account session.
// The road's UDP handles with relay paths that trust the relay roots of the configuration the
// scope's selection was made against, as its TCP connections do.
base::Result<std::shared_ptr<const ScopeUdpRoad>> scope_udp_road(
    const std::shared_ptr<const ScopeUdpRoad>& shared, const DispatchRecord& record) {
  if (!shared || shared->connect) return shared;
  const auto& transport = record.publication ? record.publication->transport : nullptr;
  if (!transport || !transport->roots) {
    return base::fail("UDP relay trust not available without an issued identity");
  }
  std::vector<api_types::Bytes> roots;
  for (const auto& der : transport->roots->certificates_der)
    roots.emplace_back(der.begin(), der.end());
  auto road = std::make_shared<ScopeUdpRoad>(*shared);
  road->connect = ticketed_path_connector(*road->clock, std::move(roots));
  return std::shared_ptr<const ScopeUdpRoad>(std::move(road));
}

void start_road_udp(const HostScopeRoad& road, RoadScopes& scopes, const DispatchRecord& record,
                    const std::shared_ptr<Gen2Scope>& scope,
                    const std::shared_ptr<GameRouterLink>& link) {
  auto entry = scopes.find(scope->number);
  if (!entry || !entry->opened || !entry->owner) {
    fail_scope_task(*scope, "scope not published for a UDP worker");
    return;
  }
  PublishedUdpScope published{scope, entry->owner, entry->opened, entry->targets};
  auto udp = scope_udp_road(road.udp, record);
  if (!udp) {
    fail_scope_task(*scope, udp.error().message.c_str());
    return;
  }
  if (auto started = start_scope_udp_worker(*udp, record, published, entry->executor, link);
      !started) {
    fail_scope_task(*scope, started.error().message.c_str());
  }
}

// Stops the scope, waits until it retired and has the controller forget it.
asio::awaitable<void> retire_road_scope(std::shared_ptr<const HostScopeRoad> road,
                                        std::shared_ptr<RoadScopes> scopes,
                                        std::shared_ptr<Gen2Scope> scope) {
  request_scope_stop(*scope);
  auto entry = scopes->take(scope->number);
  if (!entry) co_return;
  auto forgotten =
      forget_scope_once_retired(*road->registry, scope->number, entry->retired);
  co_await std::move(forgotten);
}

}  // namespace

asio::awaitable<void> run_game_router(AutomaticDispatcherInputs in,
                                      std::shared_ptr<GameFailureCell> failure) {
  const GameRouterFlags flags = in.flags;
  auto ended = co_await automatic_dispatcher(std::move(in));
  if (!ended) co_return;
  failure->failure = probe_failure(*ended);
  flags.outcome_first->exchange(error_chain_matches_known_kind(*ended));
  flags.files_missing->exchange(ended->find_in_chain<GameFilesMissing>() != nullptr);
}

AutomaticDispatcherSteps host_dispatcher_steps(
    BlockingSpawner spawn_blocking, std::function<void(std::uint32_t, std::string)> publish_event,
    std::shared_ptr<const HostScopeRoad> road) {
  AutomaticDispatcherSteps steps;
  // Without a road the wing's own port still checks the executables.
  auto verifier = road && road->scope_port ? road->scope_port : scope_wing_port();
  steps.verify = [verifier](const DispatchRecord&, const std::string& path) {
    return verifier->verify_game_executable(path);
  };
  if (!road || !road->publisher || !road->registry) {
    steps.spawn_udp = [](const DispatchRecord&, const std::shared_ptr<Gen2Scope>& scope,
                         const std::shared_ptr<GameRouterLink>&) {
      fail_scope_task(*scope, "UDP dispatcher not available in this build");
    };
    steps.publish = [](const RoutingOwner&, const DispatchRecord&, const VerifiedExecutable&)
        -> asio::awaitable<base::Result<std::shared_ptr<Gen2Scope>, ServiceError>> {
      co_return base::fail(
          ServiceError::message("native application publication not available in this build"));
    };
    // No scope is published, so none is started or retired here.
    steps.spawn_listener = [](const DispatchRecord&, const std::shared_ptr<Gen2Scope>& scope,
                              const std::shared_ptr<GameRouterLink>&) {
      fail_scope_task(*scope, "listener dispatcher not available in this build");
    };
    steps.stop_and_retire = [](std::shared_ptr<Gen2Scope> scope) -> asio::awaitable<void> {
      request_scope_stop(*scope);
      co_return;
    };
  } else {
    auto scopes = std::make_shared<RoadScopes>();
    // Not coroutines themselves: each call's coroutine owns copies of its inputs.
    steps.publish = [road, scopes](const RoutingOwner& owner, const DispatchRecord& record,
                                   const VerifiedExecutable& executable) {
      return publish_road_scope(road, scopes, owner, record, executable);
    };
    steps.spawn_listener = [road, scopes](const DispatchRecord& record,
                                          const std::shared_ptr<Gen2Scope>& scope,
                                          const std::shared_ptr<GameRouterLink>& link) {
      start_road_listener(*road, *scopes, record, scope, link);
    };
    steps.spawn_udp = [road, scopes](const DispatchRecord& record,
                                     const std::shared_ptr<Gen2Scope>& scope,
                                     const std::shared_ptr<GameRouterLink>& link) {
      start_road_udp(*road, *scopes, record, scope, link);
    };
    steps.stop_and_retire = [road, scopes](std::shared_ptr<Gen2Scope> scope) {
      return retire_road_scope(road, scopes, std::move(scope));
    };
    // A self-stop report reads the driver's UDP status of the scope taken fresh.
    steps.force_native_sample = [port = road->scope_port](Gen2Scope& scope) {
      port->refresh_udp_sample(scope, true);
    };
  }
  steps.spawn_blocking = std::move(spawn_blocking);
  steps.publish_event = std::move(publish_event);
  return steps;
}

namespace {

// The task holds its abort flag's sender too, so a handle that is dropped does not abort it.
asio::awaitable<bool> group_task(asio::awaitable<void> body,
                                 std::shared_ptr<Broadcast<bool>::Sender> abort,
                                 std::shared_ptr<Broadcast<bool>::Sender> finished) {
  using namespace asio::experimental::awaitable_operators;
  auto abort_seen = abort->subscribe();
  auto aborted = wait_for_stop_flag(abort_seen);
  co_await (std::move(body) || std::move(aborted));
  finished->send(true);
  co_return true;
}

}  // namespace

ControllerTask start_group_task(base::TaskSet<bool>& tasks, asio::awaitable<void> body) {
  auto finished = std::make_shared<Broadcast<bool>::Sender>(false);
  auto abort = std::make_shared<Broadcast<bool>::Sender>(false);
  ControllerTask handle{finished->subscribe(), [abort] { abort->send(true); }};
  tasks.spawn(group_task(std::move(body), abort, std::move(finished)));
  return handle;
}

GameRouterTaskStarter host_router_starter(std::shared_ptr<base::TaskSet<bool>> tasks,
                                          std::shared_ptr<TaskPermits> process_permits,
                                          AutomaticDispatcherSteps steps) {
  return [tasks = std::move(tasks), process_permits = std::move(process_permits),
          steps = std::move(steps)](GameRouterStart start) {
    DispatchRecord record = start.start ? *start.start : DispatchRecord{};
    // The game runs while a process of any of its records' executables does.
    std::vector<std::string> paths = record.executables;
    for (const auto& companion : record.companions) {
      paths.insert(paths.end(), companion.executables.begin(), companion.executables.end());
    }
    AutomaticDispatcherSteps task_steps = steps;
    task_steps.game_running = make_running_check(std::move(paths));
    AutomaticDispatcherInputs in{std::move(record),      std::move(start.owner),
                                 std::move(start.stop),  std::move(start.start_permits),
                                 process_permits,        std::move(start.flags),
                                 std::move(start.state), std::move(task_steps),
                                 std::move(start.link)};
    auto body = run_game_router(std::move(in), std::move(start.failure));
    return start_group_task(*tasks, std::move(body));
  };
}

EntryScopeStopStarter host_scope_stop_starter(std::shared_ptr<base::TaskSet<bool>> tasks,
                                              std::shared_ptr<ScopeRegistry> controller) {
  return [tasks = std::move(tasks),
          controller = std::move(controller)](const RetiredGameRouter& retired) {
    std::shared_ptr<LockedAccountSession> owner;
    if (retired.router && retired.router->owner) owner = retired.router->owner->session;
    auto body = controller->stop_entry_scopes(std::move(owner), retired.applications);
    return start_group_task(*tasks, std::move(body));
  };
}

}  // namespace quorvan::v1_client_service
