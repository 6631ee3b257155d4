#include "v1_client_service/scope_tcp_connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRedemptionBound = 5s;

ScopeInstant now() { return std::chrono::steady_clock::now(); }

asio::awaitable<ConnectionEnd> carry(std::shared_ptr<const ScopeTcpContext> ctx,
                                     AcceptedConnection accepted, std::shared_ptr<Gen2Scope> scope,
                                     base::Broadcast<std::uint64_t>::Receiver stop) {
  auto executor = co_await asio::this_coro::executor;
  ConnectionEnd end;
  const bool v6 = accepted.local.ip.v6;
  tcp::socket game(executor);
  boost::system::error_code ec;
  game.assign(v6 ? tcp::v6() : tcp::v4(), accepted.socket, ec);
  if (ec) {
    end.failure = "accepted socket: " + ec.message();
    co_return end;
  }
  tcp::socket prepared(executor);
  prepared.open(v6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) {
    end.failure = "prepared socket: " + ec.message();
    co_return end;
  }
  auto candidate = driver::validate_candidate(accepted.candidate);
  if (!candidate) {
    end.failure = "candidate: " + candidate.error().message;
    co_return end;
  }

  // The redemption is a driver request: it runs on the blocking pool.
  v1_gen2_control::RedemptionRequest request;
  request.candidate = *candidate;
  request.policy = ctx->policy;
  request.targets = ctx->targets;
  // The endpoint handles the driver knows the two sockets by.
  request.proxy_endpoint = static_cast<std::uint64_t>(game.native_handle()) + 1;
  request.peer_endpoint = static_cast<std::uint64_t>(prepared.native_handle()) + 1;
  request.destination = policy_ingress(ctx->policy);
  request.accepted_local = accepted.local;
  request.accepted_peer = accepted.peer;
  request.deadline = now() + kRedemptionBound;
  using Redeemed = base::Result<v1_gen2_control::NativeEndpointLease, v1_gen2_control::IoError>;
  auto waker = std::make_shared<base::Waker>();
  auto [sender, receiver] = base::OneShot<Redeemed>::make();
  receiver.notify(waker);
  auto shared_sender = std::make_shared<base::OneShot<Redeemed>::Sender>(std::move(sender));
  if (!ctx->blocking([ctx, request, shared_sender] {
        shared_sender->send(v1_gen2_control::redeem_native_endpoint(ctx->device, request));
      })) {
    end.failure = "blocking pool unavailable";
    co_return end;
  }
  std::optional<Redeemed> redeemed;
  while (receiver.try_take(redeemed) == base::OneShot<Redeemed>::Receiver::Outcome::timed_out) {
    co_await base::wait_notified(waker, request.deadline + 1s);
  }
  if (!redeemed || !*redeemed) {
    end.failure = redeemed ? "redemption: " + redeemed->error().text : "redemption task failed";
    co_return end;
  }

  // The connection's own stop flag: raised when the scope stops.
  auto connection_stop = std::make_shared<base::StopFlag::Sender>(false);
  if (scope->stopping.load()) connection_stop->send(true);
  auto native = v1_gen2_tcp::open_native_session(executor, ctx->blocking, game, prepared,
                                                 std::move(*redeemed).value(),
                                                 connection_stop->subscribe());
  if (!native) {
    end.failure = "native session: " + native.error().message;
    co_return end;
  }
  auto permit = co_await ctx->permits(native->parts.record);
  if (!permit) {
    v1_gen2_tcp::stop_native_session(native->parts);
    end.failure = "endpoint permit: " + permit.error().text;
    co_return end;
  }
  const std::uint64_t opened_under = scope->grant_sequence.borrow();
  auto native_stop = native->parts.stop->subscribe();
  v1_gen2_tcp::EndpointOpening opening{std::move(game),
                                       std::move(prepared),
                                       std::optional<v1_gen2_tcp::NativeSideOpened>(*native),
                                       std::move(permit).value(),
                                       ctx->relay_route(policy_ingress(ctx->policy)),
                                       ctx->relay_name,
                                       connection_stop->subscribe(),
                                       std::move(native_stop)};
  auto endpoint = co_await v1_gen2_tcp::open_relayed_endpoint(std::move(opening), ctx->credentials,
                                                              ctx->clock);
  if (!endpoint) {
    v1_gen2_tcp::stop_native_session(native->parts);
    end.failure = "endpoint open: " + endpoint.error().message;
    co_return end;
  }
  EndpointTaskInputs inputs{scope, std::move(stop),
                            std::make_shared<std::atomic<std::uint64_t>>(opened_under),
                            std::make_shared<v1_gen2_tcp::RelayedEndpoint>(
                                std::move(endpoint).value()),
                            ctx->permits, ctx->blocking};
  end.outcome = co_await tcp_endpoint_lease_task(std::move(inputs));
  connection_stop->send(true);
  co_return end;
}

}  // namespace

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
  return [context, ended](AcceptedConnection accepted, std::shared_ptr<Gen2Scope> scope,
                          base::Broadcast<std::uint64_t>::Receiver stop) -> asio::awaitable<void> {
    auto end = co_await carry(context, std::move(accepted), std::move(scope), std::move(stop));
    if (ended) ended(std::move(end));
  };
}

}  // namespace quorvan::v1_client_service
