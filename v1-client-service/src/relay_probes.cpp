#include "v1_client_service/relay_probes.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "backend_client/async.hpp"
#include "client_core/refusal_texts.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct UnauthorizedLog {
  std::mutex mutex;
  std::uint64_t sequence = 0;
  std::deque<UnauthorizedReply> entries;
};

UnauthorizedLog& unauthorized_log() {
  static UnauthorizedLog log;
  return log;
}

}  // namespace

base::Error busy_error(const BusyReading& reading) {
  return base::Error{"Quorvan routing busy; retry in " +
                     std::to_string(std::max<std::int64_t>(reading.delay.count(), 1)) +
                     " s (HTTP " + std::to_string(reading.status) + ")"};
}

base::Status check_control_access(const CancellationCheck& cancelled, const BusyGate* gate) {
  if (cancelled) {
    if (auto check = cancelled(); !check) return base::fail(check.error());
  }
  if (gate) {
    if (auto busy = gate->read()) return base::fail(busy_error(*busy));
  }
  return {};
}

void log_unauthorized_reply(std::string request) {
  auto& log = unauthorized_log();
  std::lock_guard lock(log.mutex);
  if (log.entries.size() == kUnauthorizedRepliesKept) log.entries.pop_front();
  log.entries.push_back({++log.sequence, std::move(request)});
}

std::vector<UnauthorizedReply> read_unauthorized_replies() {
  auto& log = unauthorized_log();
  std::lock_guard lock(log.mutex);
  return {log.entries.begin(), log.entries.end()};
}

base::Error control_refusal_error(const backend_client::Response& reply, std::string_view request,
                                  BusyGate* gate) {
  if (auto busy = parse_busy_retry_after(reply)) {
    if (gate) gate->record(*busy, random_per_mille());
    return busy_error(*busy);
  }
  if (reply.status == 401) log_unauthorized_reply(std::string(request));
  // The bounded reading of a refusal: an over-long body counts as empty.
  std::string_view body =
      reply.body.size() > kControlRefusalLimit ? std::string_view{} : std::string_view(reply.body);
  return base::Error{"control plane refused (" + std::to_string(reply.status) +
                     "): " + std::string(client_core::control_plane_refusal_text(body))};
}

asio::awaitable<base::Result<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_relay_probe_catalog(const backend_client::Client& backend, std::string bearer,
                          CancellationCheck cancelled, std::shared_ptr<BusyGate> gate) {
  const auto deadline = SteadyClock::now() + kProbeCatalogDeadline;
  if (auto access = check_control_access(cancelled, gate.get()); !access) {
    co_return base::fail(access.error());
  }
  backend_client::Request get;
  get.target = std::string(kProbeCatalogPath);
  get.headers.push_back({"Authorization", "Bearer " + bearer});
  backend_client::Limits limits;
  limits.deadline = deadline - SteadyClock::now();
  // Refusal bodies are read against their own, smaller bound below.
  limits.body_limit = kControlReplyLimit;
  auto reply = co_await backend_client::async_exchange(backend, std::move(get), limits);
  if (!reply) {
    if (reply.error().timed_out) co_return base::fail(std::string(kProbeCatalogDeadlineExceeded));
    co_return base::fail("backend transport: " + reply.error().detail);
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return base::fail(control_refusal_error(*reply, "GET " + std::string(kProbeCatalogPath),
                                               gate.get()));
  }
  if (reply->overflow != backend_client::Overflow::none) {
    co_return base::fail(std::string(kControlResponseTooLarge));
  }
  if (SteadyClock::now() >= deadline)
    co_return base::fail(std::string(kProbeCatalogDeadlineExceeded));
  auto catalog = api_types::read_physical_relay_probe_catalog_json(reply->body);
  if (!catalog) co_return base::fail(catalog.error().text());
  co_return std::move(catalog).value();
}

}  // namespace quorvan::v1_client_service
