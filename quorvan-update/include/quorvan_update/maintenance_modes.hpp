#pragma once

// The updater's two maintenance modes, which close the desktop client and the launcher of this
// installation gracefully while an installer replaces them: the close-apps mode the installing
// program runs, and the restart agent it starts in each such process's session, as its user. No
// process is ever stopped by force.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/processes/process_identity.hpp"

namespace quorvan::quorvan_update {

struct NotMaintenanceMode {};
struct MaintenanceDone {};
using MaintenanceOutcome = std::variant<NotMaintenanceMode, MaintenanceDone>;

// "--installer-close-apps" and "--maintenance-agent"; anything else is not this mode.
base::Result<MaintenanceOutcome> run_maintenance_mode(std::span<const std::string> arguments);

// ProgramData\Quorvan\Runtime\Maintenance, which must exist already.
base::Result<std::filesystem::path> maintenance_directory();
// Program Files (ProgramW6432, else ProgramFiles) joined with "Quorvan".
base::Result<std::filesystem::path> installed_client_directory();

// The completion record must be "done" directly in the maintenance folder, a folder reached
// through no link.
base::Result<void> validate_completion_path(const std::filesystem::path& path);

// The image is this installation's launcher or client (ASCII letters compared without case).
bool is_installed_client_image(const std::filesystem::path& image,
                               const std::filesystem::path& install_directory);

// One running launcher or client of this installation.
struct ClientProcess {
  platform::ProcessHandle process;
  std::uint64_t creation_time = 0;
  platform::ProcessTokenFacts token;
  std::uint32_t pid = 0;
};

// The installation's running launchers and clients, in the snapshot's order.
base::Result<std::vector<ClientProcess>> find_running_clients();

// Whether a client instance holds its single-instance mutex.
base::Result<bool> restart_guard_present();

// The record read as text asks for a restart: "restart" once white space is trimmed.
bool completion_requests_restart(const std::optional<std::string>& record);

// Every running launcher and client closed by a restart agent in its own session; done once none
// runs.
base::Result<void> close_apps_for_installer(const std::filesystem::path& completion);

// The one process (`pid`, created at `creation_time`) shut down through the Restart Manager and,
// once the completion record asks for it and no instance came back, restarted.
base::Result<void> run_restart_agent(std::uint32_t pid, std::uint64_t creation_time,
                                     const std::filesystem::path& completion);

}  // namespace quorvan::quorvan_update
