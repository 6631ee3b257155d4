#include "v1_client_service/scope_tcp_connection.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_types/asio_address.hpp"
#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/files/machine_root.hpp"
#include "scope_permit_diagnostics.hpp"
#include "tcp_worker_task.hpp"
#include "v1_client_service/blocking_job.hpp"
#include "v1_client_service/scope_stop_race.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/routing/route_selection.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRedemptionBound = 5s;
constexpr std::string_view kRedemptionTimedOut = "native redemption: timed out";

ScopeInstant now() { return std::chrono::steady_clock::now(); }

namespace wire = platform::classify_wire;
using EngineSockets = decltype(ScopeTcpContext::engine_sockets);

// The connection's two sockets as the engine knows them. Whatever way the connection ends, each
// one the engine took is told closed, on the blocking pool, which is where the engine is asked.
class EngineLegs {
 public:
  EngineLegs(EngineSockets tell, v1_gen2_tcp::BlockingSpawner blocking)
      : tell_(std::move(tell)), blocking_(std::move(blocking)) {}
  ~EngineLegs() {
    std::vector<platform::SocketEvent> closes;
    for (const auto& [endpoint, socket] : {proxy, peer}) {
      if (endpoint != 0) closes.push_back({socket, wire::kEventClose, endpoint, 0});
    }
    if (closes.empty() || !blocking_) return;
    (void)blocking_([tell = tell_, closes] {
      for (const auto& close : closes) (void)tell(close);
    });
  }
  EngineLegs(const EngineLegs&) = delete;
  EngineLegs& operator=(const EngineLegs&) = delete;

  // The endpoint the engine gave the event, or the step's failure text.
  base::Result<std::uint64_t> take(const char* step, const platform::SocketEvent& event) const {
    auto told = tell_(event);
    if (!told) return base::fail(std::string(step) + ": " + told.error().message);
    return told->endpoint;
  }
  std::pair<std::uint64_t, platform::ConnectQuery> proxy{};  // the accepted socket
  std::pair<std::uint64_t, platform::ConnectQuery> peer{};   // the outbound socket

 private:
  EngineSockets tell_;
  v1_gen2_tcp::BlockingSpawner blocking_;
};

using Redeemed = base::Result<v1_gen2_control::NativeEndpointLease>;
using Told = base::Result<v1_gen2_control::RedemptionRequest>;

// On the blocking pool, before the redemption: the accepted socket and the bound outbound one
// told to the engine; the request carries the endpoint ids the engine gave them.
Told tell_engine_before_redemption(const ScopeTcpContext& ctx,
                                   v1_gen2_control::RedemptionRequest request,
                                   const api_types::SocketAddress& outbound, EngineLegs& legs,
                                   const AcceptedConnection::Reverify& reverify,
                                   const std::optional<api_types::SocketAddress>& game_local,
                                   const std::optional<api_types::SocketAddress>& game_peer) {
  // The accepted connection as it is now, right before the driver is asked to bind it.
  if (reverify) {
    if (!game_local || !game_peer) return base::fail("accepted lifetime changed");
    if (auto same = reverify(*game_local, *game_peer); !same) {
      return base::fail(same.error().message);
    }
  }
  const platform::ConnectQuery accepted =
      engine_tcp_socket(request.accepted_local, request.accepted_peer);
  auto proxy =
      legs.take("engine accept", {accepted, wire::kEventAccept, 0, ctx.policy.listener_endpoint});
  if (!proxy) return base::fail(std::move(proxy).error());
  // A socket the engine gave no endpoint cannot be named to the driver.
  if (*proxy == 0) return base::fail("absent endpoint");
  legs.proxy = {*proxy, accepted};
  // The accepted socket is a connection of its own, never the listener it came through.
  if (*proxy == ctx.policy.listener_endpoint) return base::fail("accepted is listener");
  const platform::ConnectQuery bound = engine_tcp_socket(outbound, api_types::SocketAddress{});
  auto peer = legs.take("engine bind", {bound, wire::kEventBind, 0, 0});
  if (!peer) return base::fail(std::move(peer).error());
  if (*peer == 0) return base::fail("absent endpoint");
  legs.peer = {*peer, bound};
  // The outbound socket must not stand for any endpoint the driver already knows this connection
  // by: the accepted socket, the listener or the diverted flow.
  if (*peer == *proxy || *peer == ctx.policy.listener_endpoint || *peer == request.candidate.flow) {
    return base::fail("endpoint alias");
  }
  request.proxy_endpoint = *proxy;
  request.peer_endpoint = *peer;
  return request;
}

// A step of the scope's native owner: the connection bound at the driver, unless the scope
// stopped or the redemption's bound passed while the step waited its turn.
Redeemed redeem_as_native_owner(Gen2Scope& scope, const ScopeTcpContext& ctx,
                                const v1_gen2_control::RedemptionRequest& request,
                                ScopeInstant bound) {
  if (!scope_live(scope)) return base::fail("game stopped before native target binding");
  if (now() >= bound) return base::fail(std::string(kRedemptionTimedOut));
  if (!scope.native.native_scope) return base::fail("scope unavailable");
  auto lease = v1_gen2_control::redeem_native_endpoint(ctx.device, request);
  if (!lease) return base::fail("redemption: " + lease.error().text);
  return std::move(lease).value();
}

// On the blocking pool, after the redemption: the outbound socket's connect to the ingress told
// to the engine under its endpoint, which binds the relay leg at the driver.
base::Result<void> tell_engine_connect(const v1_gen2_control::RedemptionRequest& request,
                                       const api_types::SocketAddress& outbound,
                                       EngineLegs& legs) {
  const platform::ConnectQuery connecting = engine_tcp_socket(outbound, request.destination);
  auto connected =
      legs.take("engine connect", {connecting, wire::kEventConnect, request.peer_endpoint, 0});
  if (!connected) return base::fail(std::move(connected).error());
  legs.peer.second = connecting;
  return {};
}

// False at `bound`, as `stopped_before` answers for a scope that did not stop.
asio::awaitable<bool> pause_then_false(ScopeInstant bound) {
  co_await base::pause_until(bound);
  co_return false;
}

// A stage's value, awaited until `bound` or, given `scope`, until that scope stops: one that came
// by then still counts (the lost wait left it). `started` is none when the pool refused the
// stage.
template <class T>
asio::awaitable<base::Result<T>> await_stage(
    std::optional<typename base::OneShot<base::Result<T>>::Receiver> started, ScopeInstant bound,
    std::shared_ptr<Gen2Scope> scope = nullptr) {
  if (!started) co_return base::fail("blocking pool unavailable");
  std::optional<base::Result<T>> value;
  auto staging = base::receive(*started);
  auto ending = scope ? stopped_before(scope, bound) : pause_then_false(bound);
  auto raced = co_await base::first_of(std::move(staging), std::move(ending));
  if (raced.index() == 0) {
    value = std::move(std::get<0>(raced));
  } else if (started->try_take(value) == base::OneShot<base::Result<T>>::Receiver::Outcome::timed_out) {
    if (std::get<1>(raced)) co_return base::fail("game stopped before native target binding");
    co_return base::fail(std::string(kRedemptionTimedOut));
  }
  if (!value) co_return base::fail("redemption task failed");
  co_return std::move(*value);
}

// The redemption and the engine's view of both sockets, in three stages bounded together by
// `bound`: the engine is told on the blocking pool, and the driver binds the connection in a
// step of the scope's native owner, behind the grant refresh, the fence revoke and the
// retirement, never beside them.
asio::awaitable<Redeemed> redeem_through_engine(
    std::shared_ptr<Gen2Scope> scope, std::shared_ptr<const ScopeTcpContext> ctx,
    v1_gen2_control::RedemptionRequest request, ScopeInstant bound,
    api_types::SocketAddress outbound, std::shared_ptr<EngineLegs> legs,
    AcceptedConnection::Reverify reverify, std::optional<api_types::SocketAddress> game_local,
    std::optional<api_types::SocketAddress> game_peer) {
  auto telling = try_start_blocking(
      ctx->blocking, [ctx, request, outbound, legs, reverify = std::move(reverify), game_local,
                      game_peer] {
        return tell_engine_before_redemption(*ctx, request, outbound, *legs, reverify, game_local,
                                             game_peer);
      });
  auto told_wait = await_stage<v1_gen2_control::RedemptionRequest>(std::move(telling), bound);
  auto told = co_await std::move(told_wait);
  if (!told) co_return base::fail(std::move(told).error());
  const auto owner = scope->native_owner.steps(ctx->blocking);
  auto redeeming = try_start_blocking(owner, [scope, ctx, request = *told, bound] {
    return redeem_as_native_owner(*scope, *ctx, request, bound);
  });
  // Waiting its turn behind another step, the redemption ends as soon as the scope stops.
  auto lease_wait =
      await_stage<v1_gen2_control::NativeEndpointLease>(std::move(redeeming), bound, scope);
  auto lease = co_await std::move(lease_wait);
  if (!lease) co_return lease;
  auto connecting = try_start_blocking(ctx->blocking, [request = *told, outbound, legs] {
    return tell_engine_connect(request, outbound, *legs);
  });
  auto connect_wait = await_stage<void>(std::move(connecting), bound);
  auto connected = co_await std::move(connect_wait);
  if (!connected) co_return base::fail(std::move(connected).error());
  co_return lease;
}

// The address the stack would give a socket connecting to `target`; the outbound socket is bound
// to it so that the engine hears its bind and its connect with one local address.
base::Result<asio::ip::address> source_towards(const asio::any_io_executor& executor,
                                               const api_types::SocketAddress& target) {
  asio::ip::udp::socket probe(executor);
  boost::system::error_code ec;
  const asio::ip::udp::endpoint to(api_types::to_asio_address(target.ip), target.port);
  probe.open(to.protocol(), ec);
  if (!ec) probe.connect(to, ec);
  const auto local = ec ? asio::ip::udp::endpoint{} : probe.local_endpoint(ec);
  if (ec) return base::fail("no route to the relay: " + ec.message());
  return local.address();
}

// The destination the game dialled, as the driver's record of the diverted connection names it.
api_types::SocketAddress candidate_destination(const driver::Epc1& candidate) {
  const auto& a = candidate.destination_address;
  if (candidate.family == 6) return api_types::SocketAddress::ipv6(a, candidate.destination_port);
  return api_types::SocketAddress::ipv4({a[0], a[1], a[2], a[3]}, candidate.destination_port);
}

// True once the scope stops (its stop signal moves on or is gone), false at `bound`.
// The scope's count of open endpoints while the endpoint runs.
class OpenEndpointCount {
 public:
  explicit OpenEndpointCount(Gen2Scope& scope) : unit_(take_scope_work(scope.tcp_endpoints)) {}
  OpenEndpointCount(const OpenEndpointCount&) = delete;
  OpenEndpointCount& operator=(const OpenEndpointCount&) = delete;

 private:
  std::shared_ptr<const void> unit_;
};

// What carrying a diverted connection starts from: the driver's record of it, the relay it goes
// to and the outbound socket bound towards that relay.
struct OutboundLeg {
  driver::Epc1 candidate;
  std::optional<std::string> exit;  // the route selection's exit, when it chose one
  std::string relay_name;
  api_types::SocketAddress ingress;
  api_types::SocketAddress relay_target;
  tcp::socket prepared;
  tcp::endpoint outbound;
  // Forgets the endpoint in the route selection when the connection's leg goes.
  std::shared_ptr<void> endpoint_entry;
};

// Only a destination the game's approval names is carried, and only while the scope lives; the
// outbound socket is bound towards the relay and checked unconnected.
base::Result<OutboundLeg> prepare_outbound_leg(const asio::any_io_executor& executor,
                                               const ScopeTcpContext& ctx,
                                               const AcceptedConnection& accepted,
                                               Gen2Scope& scope) {
  if (!scope_live(scope)) return base::fail("game stopped before prepare");
  auto candidate = driver::validate_candidate(accepted.candidate);
  if (!candidate) return base::fail("candidate: " + candidate.error().message);
  const api_types::DestinationSocket dialled{candidate_destination(*candidate), 0};
  if (!scope_live(scope) || !ctx.approved ||
      !v1_data_plane::match_approved_destination(*ctx.approved, dialled)) {
    return base::fail("destination outside approved configuration");
  }
  auto ingress = policy_ingress(ctx.policy);
  std::optional<std::string> exit;
  std::string relay_name = ctx.relay_name;
  std::shared_ptr<void> endpoint_entry;
  if (ctx.selection) {
    // One exit per endpoint: the driver's flow and receipt name this connection.
    const v1_data_plane::routing::EndpointKey key{candidate->flow, candidate->receipt};
    auto target = v1_data_plane::routing::choose_tcp_target(
        *ctx.selection, candidate_identity(*candidate), key, dialled.socket);
    if (!target) return base::fail("route selection: " + target.error().message);
    endpoint_entry = std::shared_ptr<void>(nullptr, [selection = ctx.selection, key](void*) {
      v1_data_plane::routing::forget_tcp_endpoint(*selection, key);
    });
    ingress = target->ingress;
    exit = target->exit_relay_id;
    if (!target->relay_server_name.empty()) relay_name = target->relay_server_name;
  }
  const auto relay_target = ctx.relay_route(ingress);
  auto source = source_towards(executor, relay_target);
  if (!source) return base::fail("prepared socket: " + source.error().message);
  boost::system::error_code ec;
  tcp::socket prepared(executor);
  prepared.open(accepted.local.ip.v6 ? tcp::v6() : tcp::v4(), ec);
  if (!ec) prepared.bind(tcp::endpoint(*source, 0), ec);
  const auto outbound = ec ? tcp::endpoint{} : prepared.local_endpoint(ec);
  if (ec) return base::fail("prepared socket: " + ec.message());
  if (auto checked = check_prepared_socket(prepared); !checked) {
    return base::fail(checked.error().message);
  }
  return OutboundLeg{*candidate,   std::move(exit),     std::move(relay_name),
                     ingress,      relay_target,        std::move(prepared),
                     outbound,     std::move(endpoint_entry)};
}

// The redemption of the diverted connection through the outbound leg. Its ticket lasts as long as
// the scope's grant: the ticket's deadline caps the endpoint's lease, which each renewal only
// moves on by as much as the permit moved, so a ticket cut to the redemption's own 5 s bound
// would end every connection before the next grant's renewal could reach it.
v1_gen2_control::RedemptionRequest redemption_request(const ScopeTcpContext& ctx,
                                                      const AcceptedConnection& accepted,
                                                      const OutboundLeg& leg, Gen2Scope& scope) {
  v1_gen2_control::RedemptionRequest request;
  request.candidate = leg.candidate;
  request.policy = ctx.policy;
  request.targets = ctx.targets;
  request.destination = leg.ingress;
  request.accepted_local = accepted.local;
  request.accepted_peer = accepted.peer;
  request.deadline = scope.grant_deadline.borrow().value_or(now());
  return request;
}

// A permit wait that brought no permit leaves why in the connection's end: the scope stopped,
// the wait timed out or the backend refused.
bool permit_refused(const EndpointPermitWait& waited, ConnectionEnd& end) {
  if (!std::holds_alternative<EndpointPermitReply>(waited)) {
    const bool stopped = std::holds_alternative<EndpointPermitStopped>(waited);
    end.failure = stopped ? "game stopped obtaining relay permit" : "endpoint permit: timed out";
    if (!stopped) end.stage = 4;
    return true;
  }
  const auto& permit = std::get<EndpointPermitReply>(waited);
  if (permit) return false;
  end.failure = "endpoint permit: " + permit.error().text;
  end.permit_http_status = permit.error().http_status;
  end.stage = 4;
  return true;
}

// The game's socket as it is now; the check against what was accepted runs with the record's.
std::pair<std::optional<api_types::SocketAddress>, std::optional<api_types::SocketAddress>>
game_socket_addresses(const tcp::socket& game) {
  boost::system::error_code ec;
  std::optional<api_types::SocketAddress> local;
  std::optional<api_types::SocketAddress> peer;
  if (const auto at = game.local_endpoint(ec); !ec) local = accepted_socket_address(at);
  if (const auto at = game.remote_endpoint(ec); !ec) peer = accepted_socket_address(at);
  return {local, peer};
}

// How the endpoint's lease task ended, told to the scope's events.
void post_endpoint_end(Gen2Scope& scope, const EndpointTaskOutcome& outcome) {
  if (outcome.end == EndpointTaskEnd::stopped) {
    post_scope_event(scope, "tcp_cancelled", 0);
  } else if (outcome.end == EndpointTaskEnd::session_ended) {
    post_scope_event(scope, "tcp_pump_result", static_cast<std::int32_t>(outcome.session));
  }
}

asio::awaitable<ConnectionEnd> carry(std::shared_ptr<const ScopeTcpContext> ctx,
                                     AcceptedConnection accepted, std::shared_ptr<Gen2Scope> scope,
                                     base::Broadcast<std::uint64_t>::Receiver stop,
                                     TcpWorkerSlots& slots, TcpWorkerBreaker& breaker) {
  auto executor = co_await asio::this_coro::executor;
  ConnectionEnd end;
  tcp::socket game = std::move(accepted.socket);
  auto leg = prepare_outbound_leg(executor, *ctx, accepted, *scope);
  if (!leg) {
    end.failure = leg.error().message;
    co_return end;
  }
  const auto& relay_target = leg->relay_target;
  tcp::socket& prepared = leg->prepared;

  // The redemption is a driver request, and the engine is asked about the sockets: both run on
  // the blocking pool.
  const v1_gen2_control::RedemptionRequest request =
      redemption_request(*ctx, accepted, *leg, *scope);
  // The redemption's own time: waited for no longer, nor past the ticket.
  const ScopeInstant redemption_bound = std::min(now() + kRedemptionBound, request.deadline);
  api_types::SocketAddress outbound_address;
  outbound_address.ip = api_types::from_asio_address(leg->outbound.address());
  outbound_address.port = leg->outbound.port();
  const auto legs = std::make_shared<EngineLegs>(ctx->engine_sockets, ctx->blocking);
  const auto [game_local, game_peer] = game_socket_addresses(game);
  auto redeeming = redeem_through_engine(scope, ctx, request, redemption_bound, outbound_address,
                                         legs, std::move(accepted.reverify), game_local, game_peer);
  Redeemed redeemed = co_await std::move(redeeming);
  if (!redeemed) {
    end.failure = redeemed.error().message;
    co_return end;
  }

  // The connection's own stop flag: raised when the scope stops.
  auto connection_stop = std::make_shared<base::StopFlag::Sender>(false);
  if (scope_stopping(*scope)) connection_stop->send(true);
  auto native = v1_gen2_tcp::open_native_session(executor, ctx->blocking, game, prepared,
                                                 std::move(redeemed).value(),
                                                 connection_stop->subscribe());
  if (!native) {
    end.failure = "native session: " + native.error().message;
    co_return end;
  }
  end.admitted = native->parts.record;
  tcp_worker_admitted(*scope, slots, native->parts.record);

  auto permit_wait =
      wait_endpoint_permit(scope, ctx->permits(native->parts.record), now() + kEndpointPermitBound);
  auto waited = co_await std::move(permit_wait);
  if (permit_refused(waited, end)) {
    auto ending = v1_gen2_tcp::end_native_session(native->parts);
    co_await std::move(ending);
    co_return end;
  }
  auto permit = std::get<EndpointPermitReply>(std::move(waited));
  const std::uint64_t opened_under = scope->grant_sequence.borrow();
  auto native_stop = native->parts.stop->subscribe();
  v1_gen2_tcp::EndpointOpening opening{std::move(game),
                                       std::move(prepared),
                                       std::optional<v1_gen2_tcp::NativeSideOpened>(*native),
                                       std::move(permit).value(),
                                       relay_target,
                                       leg->relay_name,
                                       connection_stop->subscribe(),
                                       std::move(native_stop),
                                       ctx->blocking};
  auto endpoint = co_await v1_gen2_tcp::open_relayed_endpoint(std::move(opening), ctx->credentials,
                                                              ctx->clock);
  // Whether the exit carried the connection: a failed exit is passed over for a while.
  if (ctx->selection && leg->exit) {
    v1_data_plane::routing::report_tcp_exit_outcome(*ctx->selection, *leg->exit,
                                                    static_cast<bool>(endpoint));
  }
  if (!endpoint) {
    auto ending = v1_gen2_tcp::end_native_session(native->parts);
    co_await std::move(ending);
    end.failure = "endpoint open: " + endpoint.error().message;
    end.stage = 5;
    co_return end;
  }
  auto relayed = std::make_shared<v1_gen2_tcp::RelayedEndpoint>(std::move(endpoint).value());
  end.opened = true;
  OpenEndpointCount counted(*scope);
  tcp_worker_stream_opened(*scope, slots, breaker, relayed->lease->permit_diagnostics_snapshot());
  EndpointTaskInputs inputs{
      scope,   std::move(stop), std::make_shared<std::atomic<std::uint64_t>>(opened_under),
      relayed, ctx->permits,    ctx->blocking};
  end.outcome = co_await tcp_endpoint_lease_task(std::move(inputs));
  connection_stop->send(true);
  post_endpoint_end(*scope, *end.outcome);
  co_return end;
}

// How the connection's end reads as a worker's result: a refused permit carries its HTTP
// status; an endpoint carried until a renewal failed ended with that failure.
TcpWorkerResult worker_result(const ConnectionEnd& end) {
  if (!end.failure.empty()) {
    if (end.permit_http_status != 0) {
      return base::fail(
          ServiceError::of(EndpointPermitStatus(end.permit_http_status)).context(end.failure));
    }
    return base::fail(ServiceError::message(end.failure));
  }
  if (end.outcome && end.outcome->end == EndpointTaskEnd::renewal_failed) {
    return base::fail(ServiceError::message(end.outcome->error));
  }
  return {};
}

// The connection's end is kept for the caller's hook, which hears it once the task reported it.
using KeptEnd = std::shared_ptr<std::optional<ConnectionEnd>>;

asio::awaitable<TcpWorkerResult> carry_worker(
    std::shared_ptr<const ScopeTcpContext> ctx, AcceptedConnection accepted,
    std::shared_ptr<Gen2Scope> scope, base::Broadcast<std::uint64_t>::Receiver stop,
    TcpWorkerSlots& slots, std::shared_ptr<TcpWorkerBreaker> breaker, KeptEnd kept) {
  auto end = co_await carry(std::move(ctx), std::move(accepted), std::move(scope), std::move(stop),
                            slots, *breaker);
  auto result = worker_result(end);
  *kept = std::move(end);
  co_return result;
}

asio::awaitable<void> connection_worker_task(std::shared_ptr<const ScopeTcpContext> ctx,
                                             std::function<void(ConnectionEnd)> ended,
                                             std::shared_ptr<TcpWorkerBreaker> breaker,
                                             AcceptedConnection accepted,
                                             std::shared_ptr<Gen2Scope> scope,
                                             base::Broadcast<std::uint64_t>::Receiver stop) {
  auto kept = std::make_shared<std::optional<ConnectionEnd>>();
  // The worker is a copyable function and the connection owns its socket: it is held once, here.
  auto held = std::make_shared<AcceptedConnection>(std::move(accepted));
  TcpWorker worker = [ctx, breaker, kept, held, scope,
                      stop = std::move(stop)](TcpWorkerSlots& slots) mutable {
    return carry_worker(ctx, std::move(*held), scope, std::move(stop), slots, breaker, kept);
  };
  co_await tcp_worker_task(scope, breaker, std::move(worker));
  if (ended && *kept) {
    (*kept)->scope_end = scope->ending.record();
    ended(std::move(**kept));
  }
}

}  // namespace

platform::ConnectQuery engine_tcp_socket(const api_types::SocketAddress& local,
                                         const api_types::SocketAddress& remote) {
  platform::ConnectQuery socket;
  socket.family = local.ip.v6 ? 6 : 4;
  socket.protocol = 6;
  socket.local = local.ip.octets;
  socket.local_port = local.port;
  socket.remote = remote.ip.octets;
  socket.remote_port = remote.port;
  return socket;
}

base::Status check_prepared_socket(const tcp::socket& prepared) {
  boost::system::error_code ec;
  const auto local = prepared.local_endpoint(ec);
  if (ec || local.port() == 0) return base::fail("prepared not unconnected bound");
  (void)prepared.remote_endpoint(ec);
  if (!ec) return base::fail("prepared not unconnected bound");
  return {};
}

api_types::SocketAddress policy_ingress(const driver::Epw1& policy) {
  if (policy.listening_family == 6) {
    return api_types::SocketAddress::ipv6(policy.ingress_address, policy.ingress_port);
  }
  return api_types::SocketAddress::ipv4({policy.ingress_address[0], policy.ingress_address[1],
                                         policy.ingress_address[2], policy.ingress_address[3]},
                                        policy.ingress_port);
}

ConnectionTask scope_tcp_connection_task(std::shared_ptr<const ScopeTcpContext> context,
                                         std::function<void(ConnectionEnd)> ended) {
  // One breaker for the dispatcher these tasks serve.
  auto breaker = std::make_shared<TcpWorkerBreaker>();
  return [context, ended, breaker](AcceptedConnection accepted, std::shared_ptr<Gen2Scope> scope,
                                   base::Broadcast<std::uint64_t>::Receiver stop) {
    return connection_worker_task(context, ended, breaker, std::move(accepted), std::move(scope),
                                  std::move(stop));
  };
}

std::optional<std::string> format_tcp_connection_failed(const ConnectionEnd& end,
                                                        std::string_view game, std::uint64_t scope,
                                                        std::uint32_t pid) {
  // A carried connection the service itself ended (its lease could not be renewed, or ran out)
  // is told as well: the game saw only a reset.
  std::string reason = end.failure;
  if (reason.empty() && end.outcome) {
    if (end.outcome->end == EndpointTaskEnd::renewal_failed) {
      reason = "lease renewal: " + end.outcome->error;
    } else if (end.outcome->end == EndpointTaskEnd::session_ended &&
               end.outcome->session == v1_gen2_tcp::PumpOutcome::lease_expired) {
      reason = "lease expired";
    }
  }
  if (reason.empty()) return std::nullopt;
  std::string text =
      "Gen2 TCP connection failed game=" + std::string(game) + " scope=" + std::to_string(scope) +
      " stage=" + (end.stage ? std::to_string(*end.stage) : std::string("none")) +
      " permit_status=" +
      (end.permit_http_status != 0 ? std::to_string(end.permit_http_status) : std::string("none")) +
      " pid=" + std::to_string(pid);
  if (end.scope_end) {
    text += " scope_end=" + std::string(scope_stop_origin_name(end.scope_end->origin)) + "/" +
            std::string(scope_stop_op_name(end.scope_end->operation));
  }
  // The reason last: it is free text.
  text += " reason=" + reason;
  return text;
}

std::function<void(ConnectionEnd)> report_tcp_connection_failures(std::string game,
                                                                  std::uint64_t scope) {
  return [game = std::move(game), scope](ConnectionEnd end) {
    auto text = format_tcp_connection_failed(end, game, scope, platform::current_process_id());
    if (!text) return;
    std::fprintf(stderr, "%s\n", text->c_str());
    publish_game_setup_event(event_id::kServiceWarning, std::move(*text));
  };
}

namespace {

v1_data_plane::routing::CandidateIdentity identity_of(
    std::uint8_t family, const driver::Address& address, std::uint16_t port,
    const driver::Id16& driver_id, const driver::Id16& service, const driver::Bytes32& digest,
    std::array<std::uint64_t, 3> values, std::uint64_t listener_endpoint,
    std::uint32_t compartment) {
  v1_data_plane::routing::CandidateIdentity identity;
  identity.family = family;
  identity.listener_address = address;
  identity.listener_port = port;
  identity.ids[0] = driver_id;
  identity.ids[1] = service;
  // The policy window's digest fills the other two.
  std::copy_n(digest.begin(), 16, identity.ids[2].begin());
  std::copy_n(digest.begin() + 16, 16, identity.ids[3].begin());
  identity.values = values;
  identity.listener_endpoint = listener_endpoint;
  identity.compartment = compartment;
  return identity;
}

}  // namespace

v1_data_plane::routing::CandidateIdentity candidate_identity(const driver::Epc1& candidate) {
  return identity_of(candidate.family, candidate.listener_address, candidate.listener_port,
                     candidate.driver, candidate.service, candidate.policy_window_digest,
                     {candidate.scope, candidate.policy, candidate.listener},
                     candidate.listener_endpoint, candidate.compartment);
}

v1_data_plane::routing::CandidateIdentity listener_identity(const driver::Epw1& policy) {
  return identity_of(policy.listening_family, policy.listening_local, policy.listening_local_port,
                     policy.driver, policy.service, driver::policy_window_digest(policy),
                     {policy.scope, policy.policy, policy.listener}, policy.listener_endpoint,
                     policy.listening_compartment);
}

}  // namespace quorvan::v1_client_service
