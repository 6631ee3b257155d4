#include "client_core/service/update_status.hpp"

#include "platform/win32_error.hpp"

namespace quorvan::client_core {

namespace {

constexpr auto kFreshInstallReport = std::chrono::seconds(900);

bool cause_is(const std::optional<platform::IoError>& cause, std::initializer_list<std::uint32_t> codes) {
  if (!cause || !cause->windows_error) return false;
  for (auto code : codes) {
    if (*cause->windows_error == code) return true;
  }
  return false;
}

}  // namespace

std::string update_error_text(const UpdateError& error) {
  return std::visit([](const auto& e) { return e.display(); }, error);
}

UpdateAnswer available_update_from_status(const UpdaterStatus& status) {
  using quorvan_update::UpdatePhase;
  const auto phase = status.phase;
  if (phase == UpdatePhase::idle) {
    if (status.message) return base::fail(UpdateError{UpdaterMessage(*status.message)});
    return std::optional<AvailableUpdate>{};
  }
  if (phase == UpdatePhase::ready || phase == UpdatePhase::waiting_for_idle ||
      phase == UpdatePhase::installing) {
    if (!status.available) return std::optional<AvailableUpdate>{};
    return std::optional<AvailableUpdate>{
        AvailableUpdate{*status.available, {}, status.notes_url.value_or("")}};
  }
  if (phase == UpdatePhase::failed) {
    return base::fail(UpdateError{UpdaterMessage(status.message.value_or("The update didn't install."))});
  }
  return std::optional<AvailableUpdate>{};
}

UpdateAnswer decide_update_status(
    const std::optional<UpdaterRequestError>& control_error,
    const base::Result<UpdaterStatusRead, UpdaterRequestError>& status_read,
    const std::function<bool()>& updater_starting) {
  const auto read_failed = [&]() -> UpdateAnswer {
    // No status to read yet is a check that never ran.
    if (cause_is(status_read.error().cause, {platform::win32::kFileNotFound,
                                             platform::win32::kPathNotFound})) {
      return base::fail(UpdateError{UpdateNotChecked{}});
    }
    if (control_error &&
        cause_is(control_error->cause, {platform::win32::kServiceNotActive})) {
      return base::fail(UpdateError{UpdaterStopped{}});
    }
    return base::fail(UpdateError{UpdaterUnavailable{}});
  };
  if (!control_error) {
    if (status_read) return available_update_from_status(status_read->status);
    return read_failed();
  }
  if (status_read && status_read->status.phase == quorvan_update::UpdatePhase::installing && status_read->age &&
      *status_read->age <= kFreshInstallReport) {
    return available_update_from_status(status_read->status);
  }
  if (updater_starting()) return base::fail(UpdateError{UpdaterStarting{}});
  if (cause_is(control_error->cause, {platform::win32::kServiceDoesNotExist})) {
    return base::fail(UpdateError{UpdateNotChecked{}});
  }
  if (!status_read) return read_failed();
  if (cause_is(control_error->cause, {platform::win32::kServiceNotActive})) {
    return base::fail(UpdateError{UpdaterStopped{}});
  }
  return base::fail(UpdateError{UpdaterUnavailable{}});
}

UpdateAnswer query_update_status() {
  auto sent = send_updater_control(kUpdaterCheckControl);
  std::optional<UpdaterRequestError> control_error;
  if (!sent) control_error = sent.error();
  return decide_update_status(control_error, read_updater_status());
}

base::Result<void, UpdaterRequestError> start_update() {
  return send_updater_control(kUpdaterStartControl);
}

std::optional<std::string> update_check_failure_text(const UpdateError& error) {
  if (std::holds_alternative<UpdateNotChecked>(error)) return std::nullopt;
  if (const auto* message = std::get_if<UpdaterMessage>(&error)) return message->text();
  return "Quorvan can't check for updates right now. It will try again later.";
}

std::string update_start_failure_text(const UpdateError& error) {
  if (const auto* message = std::get_if<UpdaterMessage>(&error)) return message->text();
  return "Quorvan couldn't start the update. Quit Quorvan and run the latest Quorvan Setup.";
}

}  // namespace quorvan::client_core
