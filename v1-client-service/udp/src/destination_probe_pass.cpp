#include "v1_client_service/destination_probe_pass.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_set>

#include "base/async_wait.hpp"
#include "base/task_set.hpp"
#include "v1_client_service/udp_ticket.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;
using Grants = std::vector<at::Gen2DestinationProbeGrant>;
using Result = v1_data_plane::DestinationProbeResult;

namespace {

asio::awaitable<base::Result<Grants>> ask_before(DestinationProbeExchange exchange,
                                                 at::Gen2DestinationProbeRequest body,
                                                 base::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto asked = exchange(std::move(body));
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(asked) || std::move(expiry));
  if (raced.index() != 0) co_return base::fail("destination probe pass deadline");
  co_return std::move(std::get<0>(raced));
}

// A coroutine of its own, so that the grant lives in its frame.
asio::awaitable<std::optional<Result>> probe_one(DestinationProber probe,
                                                 at::Gen2DestinationProbeGrant grant,
                                                 at::IpAddress expected) {
  co_return co_await probe(std::move(grant), expected);
}

// Each probe's result as the probe ends, until every probe has ended.
asio::awaitable<void> collect_results(base::TaskSet<std::optional<Result>>& probes,
                                      std::vector<Result>& results) {
  for (;;) {
    auto next = probes.next_end();
    auto end = co_await std::move(next);
    if (!end) co_return;
    if (auto* value = std::get_if<std::optional<Result>>(&end->outcome); value && *value) {
      results.push_back(std::move(**value));
    }
  }
}

}  // namespace

DestinationProbeExchange account_destination_probe_exchange(
    std::shared_ptr<Gen2AccountBackend> account) {
  return [account](at::Gen2DestinationProbeRequest body) {
    return request_destination_probe(*account, std::move(body));
  };
}

asio::awaitable<std::vector<Result>> run_destination_probe_pass(DestinationProbePass pass) {
  std::vector<Result> results;
  auto body = pass.request;
  body.exits.clear();
  for (const auto& [name, address] : pass.candidates) body.exits.push_back(name);
  auto grants = co_await ask_before(pass.exchange, std::move(body), pass.deadline);
  if (!grants || grants->size() > pass.candidates.size()) co_return results;

  auto executor = co_await asio::this_coro::executor;
  base::TaskSet<std::optional<Result>> probes(executor);
  std::unordered_set<std::string> probed;
  for (auto& grant : *grants) {
    const auto candidate = pass.candidates.find(grant.exit);
    if (candidate == pass.candidates.end()) continue;
    const auto& address = candidate->second;
    if (grant.endpoint.ip.v6 != address.v6 || grant.endpoint.ip.octets != address.octets ||
        grant.endpoint.port == 0) {
      continue;
    }
    if (!probed.insert(grant.exit).second) continue;
    probes.spawn(probe_one(pass.probe, std::move(grant), pass.expected.ip));
  }
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, pass.deadline);
    auto collecting = collect_results(probes, results);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto raced = std::move(collecting) || std::move(expiry);
    (void)co_await std::move(raced);
  }
  // Probes still running at the deadline are abandoned with their results.
  probes.cancel_all();
  co_return results;
}

}  // namespace quorvan::v1_client_service
