#include "quorvan_launcher/launcher_entry.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/processes/program_start.hpp"
#include "platform/model/user_interaction.hpp"
#include "platform/utf16.hpp"
#include "quorvan_launcher/full_update.hpp"
#include "quorvan_update/update_status.hpp"

namespace quorvan::quorvan_launcher {

namespace {

namespace fs = std::filesystem;
using quorvan_update::UpdatePhase;

constexpr std::string_view kCaption = "Quorvan";
constexpr std::string_view kUpdateCaption = "Quorvan update";
constexpr std::string_view kClientProgram = "QuorvanClient.exe";
constexpr std::string_view kUpdaterProgram = "QuorvanUpdate.exe";

bool update_waiting(UpdatePhase phase, bool open_installed) {
  if (phase == UpdatePhase::installing) return true;
  return !open_installed && (phase == UpdatePhase::ready || phase == UpdatePhase::waiting_for_idle);
}

base::Status start_client(const fs::path& install_dir) {
  // Not waited for: the launcher's run ends once the client has been started.
  auto started = platform::start_program({install_dir / std::string(kClientProgram), {}, {}});
  if (!started.ok()) return base::fail("cannot start the client: " + started.error().display());
  return {};
}

int fail_run(std::ostream& err, const base::Error& error) {
  err << "Error: " << error.message << '\n';
  return 1;
}

}  // namespace

base::Result<bool> start_update_window_if_waiting(const fs::path& install_dir,
                                                  bool open_installed) {
  const char* program_data = std::getenv("ProgramData");
  if (program_data == nullptr) return base::fail("ProgramData missing");
  const fs::path updates = fs::path(program_data) / "Quorvan/Updates";

  // A status that cannot be read never keeps the player from the client.
  auto status = quorvan_update::read_status(updates);
  if (!status.ok() || !update_waiting(status->phase, open_installed)) return false;
  if (!status->available) return base::fail("pending update version missing");

  auto window = platform::start_program({install_dir / std::string(kUpdaterProgram),
                                         {"--update-window", *status->available},
                                         install_dir,
                                         true});
  if (!window.ok()) {
    return base::fail("cannot start the update window: " + window.error().display());
  }
  if (!window->has_output()) return base::fail("update window did not start");

  const auto deadline = std::chrono::steady_clock::now() + kWindowReadyLimit;
  platform::OutputLine line = window->read_line(deadline);
  if (line.end == platform::LineEnd::line_feed && !line.text.empty() && line.text.back() == '\r') {
    line.text.pop_back();
  }
  if (line.end == platform::LineEnd::line_feed && line.text == kReadyLine) {
    // The window runs on by itself.
    return true;
  }

  // A window that did not come up is ended; the status decides again, whatever the option.
  (void)window->terminate();
  auto again = quorvan_update::read_status(updates);
  if (!again.ok()) return base::fail(again.error());
  if (update_waiting(again->phase, false)) {
    platform::show_message_box(kUpdateCaption, kWaitForUpdateMessage, platform::kMbOk);
    return true;
  }
  return false;
}

int launcher_entry(std::span<const std::string> arguments, std::ostream& err) {
  return launcher_entry(arguments, err, compiled_full_update_release());
}

int launcher_entry(std::span<const std::string> arguments, std::ostream& err,
                   const FullUpdateRelease& release) {
  if (!arguments.empty() && arguments[0] == kApplyFullUpdateOption) {
    // No box in this mode: the exit code and the reason are the whole report.
    if (arguments.size() != 2) return fail_run(err, {"invalid update request"});
    const std::string request =
        platform::utf16_from_utf8(arguments[1]).has_value() ? arguments[1] : std::string();
    auto applied = apply_full_update(request, release);
    return applied.ok() ? 0 : fail_run(err, applied.error());
  }

  const bool open_installed = !arguments.empty() && arguments[0] == kOpenInstalledOption;
  const auto started = [&]() -> base::Status {
    auto own = platform::current_program_path();
    if (!own.ok() || !own->has_parent_path() || own->parent_path() == *own) {
      return base::fail("missing install directory");
    }
    const fs::path install_dir = own->parent_path();
    auto took_over = start_update_window_if_waiting(install_dir, open_installed);
    if (!took_over.ok()) return base::fail(took_over.error());
    if (took_over.value()) return {};
    return start_client(install_dir);
  }();
  if (started.ok()) return 0;
  // The box stays general: what went wrong is for the error output.
  platform::show_message_box(kCaption, kStartFailureMessage,
                             platform::kMbOk | platform::kMbIconError);
  return fail_run(err, started.error());
}

}  // namespace quorvan::quorvan_launcher
