#include "v1_gen2_tcp/relayed_endpoint.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "base/try.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

base::Status check_native_ingress(const NativeSideOpened& native, const RelayPermit& permit) {
  std::lock_guard lock(native.parts.lease->mutex);
  const auto& policy = native.parts.lease->lease.policy;
  const auto& ingress = endpoint_socket_address(permit);
  const bool v6 = policy.listening_family == 6;
  if (v6 != ingress.ip.v6 || policy.ingress_port != ingress.port ||
      policy.ingress_address != ingress.ip.octets) {
    return base::fail("EPB native policy ingress");
  }
  return {};
}

}  // namespace

asio::awaitable<base::Result<RelayedEndpoint>> open_relayed_endpoint(
    EndpointOpening opening, const RelayCredentials& credentials,
    std::shared_ptr<v1_data_plane::TicketClock> clock) {
  auto executor = co_await asio::this_coro::executor;
  auto permit = check_relay_permit_shape(opening.permit);
  QUORVAN_CO_TRY(permit);
  if (opening.native) {
    if (auto ingress = check_native_ingress(*opening.native, *permit); !ingress) {
      co_return base::fail(ingress.error());
    }
  }
  const auto estimate = clock->read();
  auto remaining = permit_remaining(*permit, estimate);
  QUORVAN_CO_TRY(remaining);
  const auto at = now();
  const Instant native_deadline =
      opening.native ? opening.native->lease_deadline : base::kNoDeadline;
  const Instant deadline = std::min(at + *remaining, native_deadline);
  error_code ignored;
  opening.game.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto game_lifetime = open_endpoint_lifetime(executor, opening.game, deadline);
  QUORVAN_CO_TRY(game_lifetime);
  // Any end but the game's own clean one is a reset: an opening given up, a lease that ran out
  // or could not be renewed, a stop. The game must never read such an end as a whole stream.
  (*game_lifetime)->shutdown_handle()->abort_on_close();
  if (auto bounded_deadline = endpoint_deadline(at, *remaining, native_deadline); !bounded_deadline) {
    co_return base::fail(bounded_deadline.error());
  }
  if (auto a = attach_socket_lifetime(**game_lifetime, opening.socket_stop); !a) co_return base::fail(a.error());
  if (auto a = attach_native_lifetime(**game_lifetime, opening.native_stop); !a) co_return base::fail(a.error());
  if (auto checked = check_relay_permit(*permit, *credentials.verifier,
                                        credentials.service_certificate,
                                        endpoint_binding_digest(*permit), estimate);
      !checked) {
    co_return base::fail(checked.error());
  }
  const bool record_matches =
      !opening.native ||
      std::equal(opening.native->parts.record.begin(), opening.native->parts.record.end(),
                 permit->endpoint_record().begin());
  if (!record_matches || !stop_signal_alive(opening.socket_stop) ||
      !stop_signal_alive(opening.native_stop)) {
    co_return base::fail("EPB admission mismatch/stopped");
  }
  if (opening.native) {
    if (auto capped = cap_session_deadline(opening.native->parts, deadline); !capped) {
      co_return base::fail(capped.error());
    }
  }

  // The exit session on the prepared socket, bounded by the endpoint's deadline. A driver lease
  // behind the endpoint guards it: the driver confirms the lease (its record unchanged, so the
  // permit still names it) before the handshake, and a session stopped meanwhile ends it. Only
  // the in-band renewal, which carries a permit for a renewed record, moves the lease on.
  std::optional<NativeGuard> guard;
  if (opening.native) guard = NativeGuard{opening.native->parts.cell, opening.native->parts.lease};
  EpbExitInputs exit{
      std::move(opening.prepared), opening.relay_name,  *permit,         deadline,
      opening.socket_stop,         opening.native_stop, std::move(guard), credentials.tls,
      opening.relay_target};
  // The exchange has five seconds at most, and never past the endpoint's deadline. A driver
  // revocation or the session's end meanwhile is told as such, not as the socket error the
  // lifetime's closing of the socket gives the exchange; a stop seen together with the
  // exchange's result wins over it.
  asio::steady_timer limit(executor, std::min(now() + kOpenExchangeBound, deadline));
  auto exit_opening = open_epb_exit_session(std::move(exit), std::move(opening.blocking),
                                            driver_native_lease_refresh());
  auto raced = co_await (base::until_stopped(opening.native_stop) ||
                         base::until_stopped(opening.socket_stop) || std::move(exit_opening) ||
                         limit.async_wait(asio::use_awaitable));
  if (!stop_signal_alive(opening.native_stop)) {
    co_return base::fail("EPB native revoked during OPEN");
  }
  if (!stop_signal_alive(opening.socket_stop)) {
    co_return base::fail("EPB session stopped during OPEN");
  }
  if (raced.index() != 2) co_return base::fail("exit opening: timed out");
  auto& opened = std::get<2>(raced);
  QUORVAN_CO_TRY(opened);
  auto relay = std::move(opened->tls);
  auto relay_lifetime = opened->lifetime;
  const ReceiptBinding receipt = opened->receipt;

  if (!stop_signal_alive(opening.socket_stop) || !stop_signal_alive(opening.native_stop) ||
      now() >= deadline) {
    co_return base::fail("EPB admission stopped after OPEN");
  }
  LeaseRenewalSetup setup;
  setup.verifier = credentials.verifier;
  setup.clock = std::move(clock);
  setup.initial_permit = *permit;
  setup.receipt = receipt;
  setup.lease_deadline = deadline;
  setup.game_lifetime = *game_lifetime;
  setup.relay_lifetime = relay_lifetime;
  setup.socket_guard = opening.socket_stop;
  setup.native_guard = opening.native_stop;
  if (opening.native) setup.native = clone_native_session(opening.native->parts);

  RelayedEndpoint endpoint{std::move(opening.game),
                           std::move(relay),
                           *game_lifetime,
                           relay_lifetime,
                           std::make_shared<LeaseRenewal>(std::move(setup)),
                           std::move(opening.native),
                           receipt,
                           deadline};
  co_return endpoint;
}

asio::awaitable<PumpOutcome> carry_relayed_endpoint(
    RelayedEndpoint& endpoint, StopSignal stop,
    std::optional<base::Broadcast<std::uint64_t>::Receiver> status,
    std::function<void(PumpOutcome)> pumped) {
  PumpInputs inputs{endpoint.lease, endpoint.deadline, std::move(stop), std::move(status)};
  const auto outcome = co_await run_stream_pump(endpoint.game, *endpoint.relay, std::move(inputs));
  if (pumped) pumped(outcome);
  error_code ignored;
  if (outcome == PumpOutcome::completed) {
    // Both ends of the stream were carried: the game's socket closes as cleanly as it ended.
    endpoint.game.set_option(asio::socket_base::linger(false, 0), ignored);
  } else {
    // The game sees a reset rather than a clean end.
    endpoint.game_lifetime->shutdown_handle()->abort_on_close();
  }
  endpoint.lease->stop_lease_renewal();
  end_endpoint_lifetime(*endpoint.game_lifetime);
  end_endpoint_lifetime(*endpoint.relay_lifetime);
  if (endpoint.native) stop_native_session(endpoint.native->parts);
  // Every task of the endpoint has been told to end; none outlives its carrying.
  co_await endpoint.game_lifetime->watchdog_ended();
  co_await endpoint.relay_lifetime->watchdog_ended();
  if (endpoint.native) co_await native_session_ended(endpoint.native->parts);
  // Nothing of the endpoint uses its sockets any more: no handle of them outlives the carrying,
  // however long its owner keeps the endpoint.
  release_endpoint_lifetime(*endpoint.game_lifetime);
  release_endpoint_lifetime(*endpoint.relay_lifetime);
  if (endpoint.native) release_native_session(endpoint.native->parts);
  endpoint.game.close(ignored);
  endpoint.relay->next_layer().close(ignored);
  co_return outcome;
}

asio::awaitable<base::Result<void, RenewalFailure>> renew_endpoint_lease(
    LeaseRenewal& lease, BlockingSpawner blocking, PermitSource permits) {
  std::array<std::uint8_t, 448> record = lease.current_record();
  auto failed = [&](RenewalStage stage, std::string text, std::uint16_t status = 0) {
    return base::fail(RenewalFailure{stage, std::move(text), status, record});
  };
  auto ticket = lease.begin_renewal();
  if (!ticket) co_return failed(RenewalStage::prepare, ticket.error().message);
  const auto& parts = ticket->parts;
  if (auto begun = begin_native_renewal(parts); !begun) {
    co_return failed(RenewalStage::prepare, begun.error().message);
  }

  struct Renewed {
    std::array<std::uint8_t, 448> record{};
    Instant deadline{};
    std::uint64_t identity = 0;
  };
  using Outcome = base::Result<Renewed>;
  Instant native_deadline;
  {
    std::lock_guard lock(parts.cell->mutex);
    native_deadline = parts.cell->state.native_deadline;
  }
  const auto prepare_bound = std::min(now() + kNativePrepareBound, native_deadline);
  // A pool that refuses the job is told apart from one that drops it unrun.
  bool refused = false;
  const BlockingSpawner pool = [&refused, &blocking](std::function<void()> job) {
    refused = !blocking(std::move(job));
    return !refused;
  };
  auto renewing = base::run_blocking(pool, [holder = parts.lease]() -> Outcome {
    std::lock_guard lock(holder->mutex);
    auto renewed = v1_gen2_control::renew_native_endpoint(holder->lease);
    if (!renewed) return base::fail(renewed.error().text);
    Renewed out;
    const auto bytes = driver::encode(holder->lease.record);
    std::copy(bytes.begin(), bytes.end(), out.record.begin());
    out.deadline = holder->lease.deadline;
    out.identity = native_identity(holder->lease);
    return out;
  });
  asio::steady_timer prepare_limit(co_await asio::this_coro::executor, prepare_bound);
  auto limit_passed = prepare_limit.async_wait(asio::use_awaitable);
  auto prepared = co_await base::first_of(std::move(renewing), std::move(limit_passed));
  if (prepared.index() == 1) co_return failed(RenewalStage::prepare, "timed out");
  auto& result = std::get<0>(prepared);
  if (!result) {
    co_return failed(RenewalStage::prepare,
                     refused ? "blocking pool unavailable" : "native renewal task failed");
  }
  if (!*result) co_return failed(RenewalStage::prepare, result->error().message);
  auto granted = grant_native_renewal(parts, (*result)->record, (*result)->deadline,
                                      (*result)->identity);
  if (!granted) co_return failed(RenewalStage::prepare, granted.error().message);
  std::optional<NativeRenewal> native(std::move(granted).value());
  record = native->record();

  asio::steady_timer permit_bound(co_await asio::this_coro::executor, now() + kPermitRequestBound);
  auto permit = co_await (permits(native->record()) || permit_bound.async_wait(asio::use_awaitable));
  if (permit.index() == 1) co_return failed(RenewalStage::permit_timeout, "timed out");
  auto& fetched = std::get<0>(permit);
  if (!fetched) {
    co_return failed(RenewalStage::permit, fetched.error().text, fetched.error().http_status);
  }

  auto [done_sender, done] = RenewalWaiter::make();
  if (auto submitted = lease.submit_renewal(*fetched, native, std::move(done_sender));
      !submitted) {
    co_return failed(RenewalStage::commit, submitted.error().message);
  }
  // A commit answered by the time the bound passes wins over the bound: the receive the bound
  // cancelled leaves its answer in `done`.
  using CommitWait = RenewalWaiter::Receiver::Outcome;
  std::optional<base::Status> committed;
  if (done.try_take(committed) == CommitWait::timed_out) {
    asio::steady_timer commit_bound(co_await asio::this_coro::executor, lease.renewal_deadline());
    auto answered = base::receive(done);
    auto bound_passed = commit_bound.async_wait(asio::use_awaitable);
    auto commit = co_await base::first_of(std::move(answered), std::move(bound_passed));
    if (commit.index() == 0) {
      committed = std::move(std::get<0>(commit));
    } else if (done.try_take(committed) == CommitWait::timed_out) {
      co_return failed(RenewalStage::commit, "timed out");
    }
  }
  if (!committed) co_return failed(RenewalStage::commit, "channel closed");
  if (!*committed) co_return failed(RenewalStage::commit, committed->error().message);
  co_return base::Result<void, RenewalFailure>{};
}

}  // namespace quorvan::v1_gen2_tcp
