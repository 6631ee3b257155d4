/*
 * Fetches the relay network and route estimates from the control API as coroutines. Each call goes
 * through one shared request routine that applies the policy and access checks, the deadline and
 * the response limits, and then parses the JSON body. Estimates for several routes run in a few
 * parallel lanes that share one state object. The first failure ends the whole batch, so callers
 * get either all the estimates or an error. The client is held by reference and must outlive the
 * awaited call.
 */
#include "client_core/routing/relay_network_requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "api_types/backend/measurement_reports.hpp"
#include "route_rules/remote_api_policy.hpp"

namespace quorvan::client_core {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// One request under the discipline: the policy, the access check, the exchange within the
// deadline, the refusal mapping and the bounded body.
asio::awaitable<base::Result<std::string>> control_request(
    const backend_client::Client& client, const route_rules::ApiUrl& api_base,
    const std::string& bearer, const route_rules::ControlRequestGuard& guard, std::string method,
    std::string_view path, std::optional<std::string> body, std::string_view deadline_text) {
  // Both checks come before the bearer token is put into a request, so a rejected address or a
  // denied access sends nothing.
  if (auto policy = route_rules::check_remote_api_policy(api_base); !policy)
    co_return base::fail(policy.error());
  // Taken before the remaining steps, so the exchange gets only the time that is left. Each
  // request starts its own deadline, so a batch of estimates may take longer in total.
  const auto deadline = SteadyClock::now() + kRelayNetworkDeadline;
  if (auto access = route_rules::check_control_access(guard); !access)
    co_return base::fail(access.error());
  auto url = route_rules::join_api_url(api_base, path);
  if (!url) co_return base::fail(url.error());
  backend_client::Request request;
  request.method = std::move(method);
  request.target = url->path;
  request.headers.push_back({"Authorization", "Bearer " + bearer});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*body);
  }
  auto reply = co_await route_rules::control_exchange(client, std::move(request),
                                                      deadline - SteadyClock::now(), deadline_text);
  if (!reply) co_return base::fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return base::fail(route_rules::control_refusal_error(*reply, guard));
  }
  co_return route_rules::read_control_response_body(*reply, route_rules::kControlResponseLimit);
}

// Shared by all lanes of one batch and has no lock, so the executor must not run two lanes at the
// same moment. `next` is the index of the first route id not yet taken.
struct EstimateRun {
  std::vector<std::string> route_ids;
  std::size_t next = 0;
  std::vector<api_types::RouteEstimateResponse> finished;  // in the order they finished
  std::optional<base::Error> failure;
};

}  // namespace

asio::awaitable<base::Result<api_types::RelayNetwork>> fetch_relay_network(
    const backend_client::Client& client, route_rules::ApiUrl api_base, std::string bearer,
    route_rules::ControlRequestGuard guard) {
  auto body = co_await control_request(client, api_base, bearer, guard, "GET", "v1/routes",
                                       std::nullopt, kRelayNetworkDeadlineExceeded);
  if (!body) co_return base::fail(body.error());
  auto network = api_types::read_relay_network_json(*body);
  if (!network) co_return base::fail(network.error().text());
  co_return std::move(network).value();
}

asio::awaitable<base::Result<api_types::RouteEstimateResponse>> request_route_estimate(
    const backend_client::Client& client, route_rules::ApiUrl api_base, std::string bearer,
    route_rules::ControlRequestGuard guard, std::string route_id,
    std::vector<route_rules::MeasuredCandidate> candidates) {
  api_types::RouteEstimateRequest asked;
  asked.route_id = std::move(route_id);
  asked.client_latencies.reserve(candidates.size());
  // Moves from this coroutine's own copy of the candidates; the lanes pass theirs as an lvalue, so
  // it stays intact for the next route.
  for (auto& candidate : candidates) asked.client_latencies.push_back(std::move(candidate.result));
  std::string json;
  api_types::write_route_estimate_request_json(asked, json);
  auto body =
      co_await control_request(client, api_base, bearer, guard, "POST", "v1/routes/estimate",
                               std::move(json), kRouteEstimateDeadlineExceeded);
  if (!body) co_return base::fail(body.error());
  auto estimate = api_types::read_route_estimate_response_json(*body);
  if (!estimate) co_return base::fail(estimate.error().text());
  co_return std::move(estimate).value();
}

asio::awaitable<base::Result<RouteEstimates>> request_route_estimates(
    const backend_client::Client& client, route_rules::ApiUrl api_base, std::string bearer,
    route_rules::ControlRequestGuard guard, std::vector<std::string> route_ids,
    std::vector<route_rules::MeasuredCandidate> candidates) {
  RouteEstimates out;
  // With no ids there would be no lanes to wait for, so the empty result is returned at once.
  if (route_ids.empty()) co_return out;
  auto run = std::make_shared<EstimateRun>();
  run->route_ids = std::move(route_ids);
  // Each lane takes the next route id as its request finishes, so that at most as many
  // requests as lanes are in flight; a failing lane ends, and the group then cancels the rest.
  auto lane = [&client, &api_base, &bearer, &guard, &candidates, run]() -> asio::awaitable<void> {
    while (!run->failure && run->next < run->route_ids.size()) {
      // The index advances before the await, so no two lanes take the same id. The reference stays
      // valid because the list is not changed once the lanes start.
      const auto& route_id = run->route_ids[run->next++];
      auto estimate =
          co_await request_route_estimate(client, api_base, bearer, guard, route_id, candidates);
      // Another lane may have failed during the await; returning here keeps the first error from
      // being overwritten.
      if (run->failure) co_return;
      if (!estimate) {
        run->failure = estimate.error();
        co_return;
      }
      run->finished.push_back(std::move(estimate).value());
    }
  };
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, lane(), asio::deferred));
  // Deferred operations do not start until the group is awaited. The lanes use `lane` and the
  // parameters by reference, which holds because this frame stays alive until they have all
  // finished.
  std::vector<Op> lanes;
  const auto count = std::min(kMaxEstimatesInFlight, run->route_ids.size());
  lanes.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    lanes.push_back(asio::co_spawn(executor, lane(), asio::deferred));
  auto [order, exceptions] =
      co_await asio::experimental::make_parallel_group(std::move(lanes))
          .async_wait(
              // Consulted only while the group runs, which this frame awaits.
              [shared = run.get()](std::exception_ptr error) {
                // A lane that fails stores its error and returns normally, so the exception alone
                // would not reveal it. Terminal cancellation then stops the other lanes.
                return error || shared->failure ? asio::cancellation_type::terminal
                                                : asio::cancellation_type::none;
              },
              asio::use_awaitable);
  (void)order;
  // Checked before the exceptions, since lanes cancelled because of this failure may end with
  // exceptions of their own, which would hide the cause.
  if (run->failure) co_return base::fail(*run->failure);
  for (const auto& exception : exceptions) {
    if (exception) std::rethrow_exception(exception);
  }
  for (auto& estimate : run->finished) {
    // An unavailable route still gets an entry, with no latency, which tells it apart from a route
    // that was not asked about.
    std::optional<std::uint32_t> latency;
    if (estimate.available) latency = estimate.estimated_rtt_ms;
    out.latency_by_route.insert_or_assign(estimate.route_id, latency);
    // Copied first, so that the key does not refer into the estimate being moved. If an id was
    // given twice, the reply that finished last is kept.
    auto route_id = estimate.route_id;
    out.estimate_by_route.insert_or_assign(std::move(route_id), std::move(estimate));
  }
  co_return out;
}

}  // namespace quorvan::client_core
