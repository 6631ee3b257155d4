#pragma once

// Honouring a backend service's request to wait: the reading of a busy reply (503 or 429 with
// its Retry-After) and the gate every request of that service passes before it is sent. The
// client keeps one gate per service ("Quorvan account", "Quorvan routing"); the route service
// keeps its own for its control-plane requests.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend_client/backend_client.hpp"

namespace quorvan::route_rules {

// The names of the two backend services a wait is kept for.
inline constexpr std::string_view kRoutingService = "Quorvan routing";
inline constexpr std::string_view kAccountService = "Quorvan account";

// A backend service asked for a wait (429, or 503), or a request is held back while that wait
// lasts. `retry_after` is the wait still to run, 1 s to 86,400 s; `beyond` is set once the service
// asked for more than the client schedules.
class RateLimited {
 public:
  RateLimited(std::string server, std::uint16_t status, std::chrono::milliseconds retry_after,
              bool beyond)
      : server_(std::move(server)), status_(status), retry_after_(retry_after), beyond_(beyond) {}
  RateLimited(std::string server, std::uint16_t status, std::uint64_t retry_after_s, bool beyond)
      : RateLimited(std::move(server), status,
                    std::chrono::milliseconds(std::chrono::seconds(retry_after_s)), beyond) {}

  const std::string& server() const { return server_; }
  std::uint16_t status() const { return status_; }
  std::chrono::milliseconds retry_after() const { return retry_after_; }
  bool beyond() const { return beyond_; }

  std::string display() const;
  std::string debug() const;

 private:
  std::string server_;
  std::uint16_t status_;
  std::chrono::milliseconds retry_after_;
  bool beyond_;
};

inline constexpr std::chrono::seconds kMostBusyDelay{86'400};

// What a busy reply asks: wait this long; `hold` when the wait could not be read and is held at
// its maximum until the program restarts.
struct BusyReading {
  std::chrono::seconds delay{0};
  unsigned status = 0;
  bool hold = false;
};

// The latest busy reply of one service; checked before every request to it.
class BusyGate {
 public:
  // The wait left (1 s to 86,400 s) and the status that set it; none while the gate is open.
  std::optional<BusyReading> read(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  // Keeps the later of the stored instant and now + delay + the jitter's share (per mille of
  // the smaller of a twentieth of the delay and 5 s); a hold stays once set.
  void record(const BusyReading& reading, unsigned jitter_per_mille,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  unsigned status_ = 0;
  bool hold_ = false;
};

// A random draw from 0 to 1,000 from the system's source.
unsigned random_per_mille();

// The busy reading of a refused reply: 503 with a Retry-After, 429 with it or 60 s. The value
// is whole seconds or an HTTP date taken against the reply's Date; 0 reads as 1 s; a value over
// 86,400 s, an overflowing number, a lone sign or a date without a reference gives 86,400 s with
// the hold set; a value with characters outside visible ASCII counts as absent.
std::optional<BusyReading> parse_busy_retry_after(const backend_client::Response& reply);

// The client's view of the same: the reply as the `RateLimited` of the service `server`.
std::optional<RateLimited> parse_busy_reply(const backend_client::Response& reply,
                                            std::string_view server);
// The wait still pending at the gate, as the `RateLimited` a request fails with before it is
// sent; none while the gate is open.
std::optional<RateLimited> busy_gate_check(const BusyGate& gate, std::string_view server);
// Records a busy answer in the service's gate with a fresh jitter draw.
void record_busy_reply(BusyGate& gate, const RateLimited& busy);

}  // namespace quorvan::route_rules
