#pragma once

// The player's "check now": the updater service is asked for a check (control 128) and its
// status file is watched until it reports that check finished, at most 120 s. The client never
// talks to the update server itself.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.hpp"
#include "client_core/service/service_states.hpp"
#include "client_core/service/update_status.hpp"

namespace quorvan::client_core {

inline constexpr std::chrono::seconds kUpdateCheckLimit{120};
inline constexpr std::chrono::milliseconds kUpdateStatusEvery{400};
inline constexpr std::string_view kUpdateCheckSlow =
    "The update check is taking longer than usual. Try again shortly.";

// Whether the status reports a finished check, at `now_unix` seconds since 1970.
bool is_update_check_finished(const UpdaterStatusRead& read, std::uint64_t now_unix);

// What the check asks of the updater and the clocks; tests give their own.
struct UpdateCheckServices {
  std::function<base::Result<void, UpdaterRequestError>()> request_check = [] {
    return send_updater_control(kUpdaterCheckControl);
  };
  std::function<base::Result<UpdaterStatusRead, UpdaterRequestError>()> read_status =
      read_updater_status;
  std::function<bool()> updater_starting = [] { return is_updater_service_starting(); };
  std::function<base::Result<std::uint64_t>()> now_unix;  // the system clock by default
  std::chrono::milliseconds limit = kUpdateCheckLimit;
};

// Waits between reads on the caller's timer: no thread sleeps.
boost::asio::awaitable<UpdateAnswer> run_update_check(UpdateCheckServices services = {});

}  // namespace quorvan::client_core
