#include "route_rules/busy_gate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "base/quoted.hpp"
#include "platform/security/system_random.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::route_rules {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string bool_text(bool v) {
  return v ? "true" : "false";
}

// Whole seconds when the wait is whole, else seconds with its fraction ("0.4").
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  std::string out = std::to_string(ms / 1000);
  if (auto rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

constexpr std::chrono::seconds kDefaultTooManyDelay{60};

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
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

std::optional<RateLimited> parse_busy_reply(const backend_client::Response& reply,
                                            std::string_view server) {
  auto reading = parse_busy_retry_after(reply);
  if (!reading) return std::nullopt;
  return RateLimited(std::string(server), static_cast<std::uint16_t>(reading->status),
                     std::chrono::milliseconds(reading->delay), reading->hold);
}

std::optional<RateLimited> busy_gate_check(const BusyGate& gate, std::string_view server) {
  auto reading = gate.read();
  if (!reading) return std::nullopt;
  return RateLimited(std::string(server), static_cast<std::uint16_t>(reading->status),
                     std::chrono::milliseconds(reading->delay), reading->hold);
}

void record_busy_reply(BusyGate& gate, const RateLimited& busy) {
  gate.record(
      {std::chrono::ceil<std::chrono::seconds>(busy.retry_after()), busy.status(), busy.beyond()},
      random_per_mille());
}

std::string RateLimited::display() const {
  const std::string label =
      status_ == 503 ? "HTTP 503 Service Unavailable" : "HTTP 429 Too Many Requests";
  if (beyond_) {
    return server_ + " asked Quorvan to wait longer than it schedules (" + label +
           "); Quorvan will not ask it again until Quorvan is restarted";
  }
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(retry_after_).count();
  return server_ + " is " + (status_ == 503 ? "unavailable" : "busy") + " (" + label +
         "); Quorvan retries in " + std::to_string(whole < 1 ? 1 : whole) + " s";
}

std::string RateLimited::debug() const {
  return "RateLimited { server: " + base::quoted(server_) + ", status: " + std::to_string(status_) +
         ", retry_after: " + seconds_text(retry_after_) + ", beyond: " + bool_text(beyond_) + " }";
}

}  // namespace quorvan::route_rules
