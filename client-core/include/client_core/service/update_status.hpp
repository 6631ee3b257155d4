#pragma once

// The client's update flow over the updater service: an available update, no update, or one of
// the update error kinds with the sentence the player is shown.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/service/service_states.hpp"

namespace quorvan::client_core {

struct AvailableUpdate {
  std::string version;
  std::string detail;  // always empty here
  std::string notes_url;
};

using UpdateError = std::variant<UpdaterStarting, UpdateNotChecked, UpdaterStopped,
                                 UpdaterUnavailable, UpdaterMessage, UpdaterRequestError>;
std::string update_error_text(const UpdateError& error);

using UpdateAnswer = base::Result<std::optional<AvailableUpdate>, UpdateError>;

// By phase: "idle" with a message is that message, "ready", "waiting_for_idle" and
// "installing" offer `available`, "failed" is its message ("The update didn't install." without
// one), anything else no update.
UpdateAnswer available_update_from_status(const UpdaterStatus& status);

// A control failure is decided before the status unless the status says "installing" and was
// written at most 15 minutes ago. `updater_starting` is asked only when a control failed.
UpdateAnswer decide_update_status(
    const std::optional<UpdaterRequestError>& control_error,
    const base::Result<UpdaterStatusRead, UpdaterRequestError>& status_read,
    const std::function<bool()>& updater_starting = [] { return is_updater_service_starting(); });

// Asks the updater for a check (128), reads its status and decides.
UpdateAnswer query_update_status();
// Asks the updater to start the waiting update (129); its failure unchanged.
base::Result<void, UpdaterRequestError> start_update();

// The sentence of a failed check (none for `UpdateNotChecked`: the caller shows its own), and of
// a failed start.
std::optional<std::string> update_check_failure_text(const UpdateError& error);
std::string update_start_failure_text(const UpdateError& error);

}  // namespace quorvan::client_core
