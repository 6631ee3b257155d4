#include "v1_client_service/account_probes.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <set>

#include "route_rules/path_probe.hpp"
#include "v1_client_service/relay_probes.hpp"

namespace quorvan::v1_client_service {

namespace {

bool aged(ProbeInstant then, ProbeInstant now, std::chrono::seconds limit) {
  // Age judgements saturate at zero.
  return now > then && std::chrono::duration_cast<std::chrono::seconds>(now - then) >= limit;
}

}  // namespace

std::size_t probe_budget(AccountProbeState& state, ProbeInstant now) {
  while (!state.history.empty() && aged(state.history.front().at, now, kProbeBudgetWindow)) {
    state.history.pop_front();
  }
  std::size_t spent = 0;
  for (const auto& entry : state.history) spent += entry.probes;
  if (spent >= kProbesPerWindow) return 0;
  return std::min(kProbesPerWindow - spent, kProbesPerPass);
}

ProbePass plan_account_probe_pass(AccountProbeState& state,
                                  std::vector<api_types::PhysicalRelayProbeTarget> targets,
                                  const ProbeAddressFilter& filter, ProbeInstant now) {
  ProbePass pass;
  pass.at = now;
  for (auto it = state.cache.begin(); it != state.cache.end();) {
    it = aged(it->second.at, now, kProbeCacheLifetime) ? state.cache.erase(it) : std::next(it);
  }
  std::vector<api_types::PhysicalRelayProbeTarget> kept;
  std::set<std::string> ids;
  for (auto& target : targets) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(target.endpoint_ip, ec);
    if (ec) continue;
    if (filter && !std::binary_search(filter->begin(), filter->end(), address.to_string()))
      continue;
    if (!ids.insert(target.probe_id).second) continue;
    kept.push_back(std::move(target));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.probe_id < b.probe_id; });
  std::vector<api_types::PhysicalRelayProbeTarget> left;
  for (auto& target : kept) {
    auto cached = state.cache.find(target.probe_id);
    if (cached != state.cache.end() && cached->second.latency.endpoint_ip == target.endpoint_ip) {
      pass.cached.push_back(cached->second.latency);
    } else {
      left.push_back(std::move(target));
    }
  }
  const std::size_t n = std::min(left.size(), probe_budget(state, now));
  if (n == 0) return pass;
  const std::size_t total = left.size();
  std::rotate(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(state.cursor % total),
              left.end());
  state.cursor = (state.cursor + n) % total;
  left.resize(n);
  state.history.push_back({now, n});
  pass.measure = std::move(left);
  return pass;
}

std::vector<api_types::PhysicalRelayProbeResult> finish_account_probe_pass(
    AccountProbeState& state, ProbePass pass,
    std::vector<api_types::PhysicalRelayProbeResult> measured) {
  for (const auto& latency : measured) {
    state.cache.insert_or_assign(latency.probe_id, AccountProbeState::Cached{pass.at, latency});
  }
  while (state.cache.size() > kProbeCacheCapacity) state.cache.erase(state.cache.begin());
  auto result = std::move(pass.cached);
  for (auto& latency : measured) result.push_back(std::move(latency));
  return result;
}

ProbeMeasurer default_route_probe_measurer() {
  return [](std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t sampled_at) {
    return route_rules::probe_catalog_targets(std::move(targets), sampled_at, kProbePassLimit);
  };
}

boost::asio::awaitable<std::vector<api_types::PhysicalRelayProbeResult>> measure_account_probes(
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at,
    AccountProbeState& state, const ProbeAddressFilter& filter, const ProbeMeasurer& measure,
    ProbeInstant now) {
  auto pass = plan_account_probe_pass(state, std::move(targets), filter, now);
  std::vector<api_types::PhysicalRelayProbeResult> measured;
  if (!pass.measure.empty()) measured = co_await measure(pass.measure, catalog_sampled_at);
  co_return finish_account_probe_pass(state, std::move(pass), std::move(measured));
}

}  // namespace quorvan::v1_client_service
