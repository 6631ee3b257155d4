#include "v1_client_service/relay_probes.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

#include "backend_client/async.hpp"
#include "client_core/refusal_texts.hpp"
#include "platform/system_random.hpp"
#include "v1_data_plane/ticket_clock.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kDefaultTooManyDelay{60};

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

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

std::optional<BusyReading> BusyGate::read(SteadyClock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!until_) return std::nullopt;
  if (hold_) return BusyReading{kMostBusyDelay, status_, true};
  if (now >= *until_) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::seconds>(*until_ - now);
  left = std::clamp<std::chrono::seconds>(left, std::chrono::seconds(1), kMostBusyDelay);
  return BusyReading{left, status_, false};
}

void BusyGate::record(const BusyReading& reading, unsigned jitter_per_mille,
                      SteadyClock::time_point now) {
  const auto share = std::min<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(reading.delay) / 20, 5s);
  const auto jitter = share * std::min(jitter_per_mille, 1000u) / 1000;
  const auto until = now + reading.delay + jitter;
  std::lock_guard lock(mutex_);
  if (!until_ || until > *until_) {
    until_ = until;
    status_ = reading.status;
  }
  if (reading.hold) hold_ = true;
}

base::Error busy_error(const BusyReading& reading) {
  return base::Error{"Quorvan routing busy; retry in " +
                     std::to_string(std::max<std::int64_t>(reading.delay.count(), 1)) +
                     " s (HTTP " + std::to_string(reading.status) + ")"};
}

unsigned random_per_mille() {
  std::array<std::uint8_t, 4> bytes{};
  if (!platform::fill_system_random(bytes)) return 500;
  std::uint32_t value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  return value % 1001;
}

std::optional<BusyReading> parse_busy_retry_after(const backend_client::Response& reply) {
  const unsigned status = reply.status;
  if (status != 429 && status != 503) return std::nullopt;
  auto fallback = [&]() -> std::optional<BusyReading> {
    if (status == 429) return BusyReading{kDefaultTooManyDelay, status, false};
    return std::nullopt;
  };
  auto header = reply.header("Retry-After");
  if (!header) return fallback();
  for (char c : *header) {
    if (c < 0x21 || c > 0x7E) {
      if (c != ' ') return fallback();
    }
  }
  std::string_view value = trimmed(*header);
  const auto held = BusyReading{kMostBusyDelay, status, true};
  const bool numeric = !value.empty() && (value.front() == '+' || value.front() == '-' ||
                                          (value.front() >= '0' && value.front() <= '9'));
  if (numeric) {
    if (value.front() == '+' || value.front() == '-') {
      if (value.size() == 1) return held;
      if (value.front() == '-') return fallback();
      value.remove_prefix(1);
    }
    std::uint64_t seconds = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return fallback();
      if (seconds > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return held;
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (seconds > static_cast<std::uint64_t>(kMostBusyDelay.count())) return held;
    return BusyReading{std::chrono::seconds(std::max<std::uint64_t>(seconds, 1)), status, false};
  }
  auto at = v1_data_plane::parse_date_header(value);
  if (!at) return fallback();
  auto date = reply.header("Date");
  auto now = date ? v1_data_plane::parse_date_header(*date) : std::nullopt;
  if (!now) return held;
  const std::uint64_t seconds = *at > *now ? *at - *now : 0;
  if (seconds > static_cast<std::uint64_t>(kMostBusyDelay.count())) return held;
  return BusyReading{std::chrono::seconds(std::max<std::uint64_t>(seconds, 1)), status, false};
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
