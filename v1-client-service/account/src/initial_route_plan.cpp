#include "v1_client_service/initial_route_plan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "api_types/backend/backend_replies.hpp"
#include "base/try.hpp"
#include "v1_client_service/relay_probes.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

}  // namespace

asio::awaitable<base::Result<std::string>> lookup_registered_device(
    const SessionSnapshot& snapshot, LockedAccountSession& session,
    std::optional<MonotonicInstant> outer_deadline) {
  SessionRequest request;
  request.path = std::string(kRegisteredDevicePath);
  request.own_limit = kBackendRequestLimit;
  request.outer_deadline = outer_deadline;
  request.bound = at::kRegisteredDeviceReplyBound;
  auto body = co_await run_session_request(snapshot, std::move(request));
  QUORVAN_CO_TRY(body);
  const at::AccountProofView proof{snapshot.running && snapshot.running->load(),
                                   snapshot.proof_deadline};
  auto id = at::read_registered_device_reply(*body, proof, snapshot.clock());
  QUORVAN_CO_TRY(id);
  if (auto remaining = check_session_proof(session); !remaining) {
    co_return base::fail(remaining.error());
  }
  co_return std::move(id).value();
}

asio::awaitable<base::Result<at::Gen2InitialRouteResponse>> request_initial_route_plan(
    Gen2AccountBackend& account, std::vector<at::Gen2InitialRouteGame> games,
    const ProbeAddressFilter& filter, std::optional<MonotonicInstant> outer_deadline) {
  auto snapshot = snapshot_account_session(*account.session, account.backend);
  QUORVAN_CO_TRY(snapshot);
  auto device = co_await lookup_registered_device(*snapshot, *account.session, outer_deadline);
  QUORVAN_CO_TRY(device);

  auto catalog =
      co_await fetch_relay_probe_catalog(*account.backend, snapshot->bearer, {}, account.busy_gate);
  QUORVAN_CO_TRY(catalog);
  if (auto capacity =
          at::check_probe_catalogue_capacity(*catalog, at::kInitialProbeCatalogueCapacity);
      !capacity) {
    co_return base::fail(capacity.error());
  }
  auto latencies = co_await measure_account_probes(std::move(catalog->relays), catalog->sampled_at,
                                                   account.probes, filter, account.measure);
  if (latencies.empty()) {
    co_return base::fail("account probe measurement unavailable/budget exhausted");
  }
  if (auto confirmed = confirm_session_after_reply(*snapshot, *account.session, "probes");
      !confirmed) {
    co_return base::fail(confirmed.error());
  }

  at::Gen2InitialRouteRequest plan{std::move(device).value(), std::move(games),
                                   std::move(latencies)};
  auto body = at::encode_gen2_initial_route_request_body(plan);
  QUORVAN_CO_TRY(body);
  SessionRequest request;
  request.method = "POST";
  request.path = std::string(kInitialRoutePlanPath);
  request.body = std::move(body).value();
  request.udp_paths = true;
  request.outer_deadline = outer_deadline;
  request.bound = at::kInitialPlanReplyBound;
  auto reply = co_await run_session_request(*snapshot, std::move(request));
  QUORVAN_CO_TRY(reply);
  auto parsed = at::read_gen2_initial_route_response_json(*reply);
  if (!parsed) co_return base::fail(parsed.error().text());
  if (auto confirmed = confirm_session_after_reply(*snapshot, *account.session, "initial plan");
      !confirmed) {
    co_return base::fail(confirmed.error());
  }
  co_return std::move(parsed).value();
}

asio::awaitable<base::Result<at::Gen2InitialRouteResponse>> request_session_route_plan(
    Gen2AccountBackend& account, std::vector<at::Gen2InitialRouteGame> games,
    const ProbeAddressFilter& filter) {
  auto snapshot = snapshot_account_session(*account.session, account.backend);
  QUORVAN_CO_TRY(snapshot);
  const auto deadline = std::min(snapshot->clock() + kInitialPlanLimit, snapshot->proof_deadline);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  auto outcome =
      co_await (request_initial_route_plan(account, std::move(games), filter, deadline) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return base::fail(std::string(kDeadlineElapsed));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace quorvan::v1_client_service
