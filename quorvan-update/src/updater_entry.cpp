/*
 * Chooses what the updater process does from its arguments: show the update window, run a
 * maintenance mode, or hand over to the service dispatcher when the maintenance step reports
 * neither an error nor that it is done. The window branch comes first and returns on each of its
 * paths, so its arguments never reach run_maintenance_mode. Failures go through one lambda that
 * writes the message to err and gives exit code 1, while success gives 0.
 */
#include "quorvan_update/updater_entry.hpp"

#include <iostream>
#include <vector>

#include "platform/model/service_control.hpp"
#include "platform/utf16.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_update/maintenance_modes.hpp"
#include "quorvan_update/update_engine.hpp"
#include "quorvan_update/update_window.hpp"
#include "quorvan_update/updater_service.hpp"

namespace quorvan::quorvan_update {
namespace {

bool is_unicode(const std::string& argument) {
  return platform::utf16_from_utf8(argument).has_value();
}

}  // namespace

base::Result<void> run_service_dispatcher(const ReleaseData& release) {
  // The table entry holds a reference to release, so release must stay alive for as long as the
  // service main may run.
  const std::vector<platform::ServiceTableEntry> table{
      {std::string(kUpdaterServiceName), [&release](std::vector<std::string> arguments) {
         updater_service_main(std::move(arguments), release);
       }}};
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) return base::fail(dispatched.error().display());
  return {};
}

int updater_main(std::span<const std::string> arguments, std::ostream& err,
                 const ReleaseData& release) {
  const auto failed = [&err](const base::Error& error) {
    err << "Error: " << error.message << '\n';
    return 1;
  };
  if (!arguments.empty() && arguments[0] == "--update-window") {
    if (arguments.size() < 2) return failed({"missing update version"});
    if (arguments.size() > 2) return failed({"unexpected update window arguments"});
    // An argument that does not convert to UTF-16 is replaced by empty text, so its raw bytes are
    // not echoed in the error below.
    const std::string text = is_unicode(arguments[1]) ? arguments[1] : std::string();
    const auto version = quorvan_enrollment::parse_semantic_version(text);
    if (!version) return failed({"invalid semantic version \"" + text + "\""});
    auto shown = run_update_window(version_text(*version), std::cout);
    return shown.ok() ? 0 : failed(shown.error());
  }
  auto maintenance = run_maintenance_mode(arguments);
  if (!maintenance.ok()) return failed(maintenance.error());
  if (std::holds_alternative<MaintenanceDone>(maintenance.value())) return 0;
  auto dispatched = run_service_dispatcher(release);
  return dispatched.ok() ? 0 : failed(dispatched.error());
}

}  // namespace quorvan::quorvan_update
