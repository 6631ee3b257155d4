#include "v1_client_service/relay_probes.hpp"

#include <algorithm>
#include <deque>

#include "v1_client_service/scope_lane.hpp"


namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

struct UnauthorizedLog {
  // Owns the entries: a control request's guard logs from whichever thread its exchange ends on.
  ScopeLane lane;
  std::uint64_t sequence = 0;
  std::deque<UnauthorizedReply> entries;
};

UnauthorizedLog& unauthorized_log() {
  static UnauthorizedLog log;
  return log;
}

}  // namespace

void log_unauthorized_reply(std::string request) {
  auto& log = unauthorized_log();
  log.lane.call([&log, &request] {
    if (log.entries.size() == kUnauthorizedRepliesKept) log.entries.pop_front();
    log.entries.push_back({++log.sequence, std::move(request)});
  });
}

std::vector<UnauthorizedReply> read_unauthorized_replies() {
  auto& log = unauthorized_log();
  return log.lane.call(
      [&log] { return std::vector<UnauthorizedReply>(log.entries.begin(), log.entries.end()); });
}

route_rules::ControlRequestGuard route_service_guard(CancellationCheck cancelled,
                                                     std::shared_ptr<BusyGate> gate,
                                                     std::string request) {
  route_rules::ControlRequestGuard guard;
  guard.side = route_rules::ControlSide::route_service;
  guard.pre_request_check = std::move(cancelled);
  guard.busy_gate = std::move(gate);
  guard.on_unauthorized = [request = std::move(request)] { log_unauthorized_reply(request); };
  return guard;
}

route_rules::ApiUrl backend_api_base(const backend_client::Client& backend) {
  const auto& host = backend.endpoint().host;
  const bool ipv6 = host.find(':') != std::string::npos;
  return {"https", ipv6 ? "[" + host + "]" : host, backend.endpoint().port, "/"};
}

asio::awaitable<base::Result<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_relay_probe_catalog(const backend_client::Client& backend, std::string bearer,
                          CancellationCheck cancelled, std::shared_ptr<BusyGate> gate) {
  co_return co_await route_rules::fetch_physical_relay_probe_catalog(
      backend, backend_api_base(backend), std::move(bearer),
      route_service_guard(std::move(cancelled), std::move(gate), "GET /v1/physical-relays/probes"));
}

}  // namespace quorvan::v1_client_service
