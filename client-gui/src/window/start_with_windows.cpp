#include "client_gui/window/start_with_windows.hpp"

#include <filesystem>
#include <system_error>

#include "client_core/settings/start_with_windows.hpp"
#include "client_gui/window/single_instance.hpp"
#include "platform/files/machine_root.hpp"

namespace quorvan::client_gui {
namespace cc = client_core;

namespace {

std::filesystem::path installed_folder(const std::string& base) {
  return std::filesystem::path(base) / "Quorvan";
}

base::Status turn_on() {
  auto running = platform::current_program_path();
  if (!running) return base::fail(running.error());
  const auto base = program_files_base();
  if (!base || !matches_installed_client(running->string(), base)) {
    return base::fail(std::string(kNotInstalledCopy));
  }
  std::error_code error;
  // The installed file itself, not a folder of that name.
  if (!std::filesystem::is_regular_file(installed_folder(*base) / "QuorvanClient.exe", error)) {
    return base::fail(std::string(kNotInstalledCopy));
  }
  return cc::write_start_with_windows_entry(cc::start_with_windows_command(installed_folder(*base)));
}

}  // namespace

base::Status set_start_with_windows(bool enabled) {
  if (enabled) return turn_on();
  return cc::remove_start_with_windows_entry();
}

base::Status sync_start_with_windows(bool enabled) {
  if (enabled) return turn_on();
  auto current = cc::read_start_with_windows_entry();
  if (!current) return base::fail(current.error());
  if (!*current) return {};  // nothing there, or a value of another type: left as it is
  const auto base = program_files_base();
  if (!base) return cc::remove_start_with_windows_entry();
  if (cc::same_start_with_windows_command(**current,
                                          cc::start_with_windows_command(installed_folder(*base)))) {
    return {};
  }
  return cc::remove_start_with_windows_entry();
}

void apply_start_with_windows_default(ViewState& state) {
  auto& settings = state.settings.auto_routing;
  if (settings.start_with_windows_chosen) return;
  if (state.settings_load_outcome == client_core::SettingsOrigin::Newer) return;
  settings.start_with_windows = true;
  settings.start_with_windows_chosen = true;
  request_settings_save(state);
}

void apply_start_with_windows_toggle(ViewState& state, bool on, const StartWithWindowsSetter& set) {
  auto changed = set(on);
  if (changed) return;
  auto& settings = state.settings.auto_routing;
  settings.start_with_windows = !on;
  if (!settings.start_with_windows) settings.start_with_windows_chosen = false;
  request_settings_save(state);
  state.settings_error = "Start with Windows could not be changed: " + changed.error().message;
}

}  // namespace quorvan::client_gui
