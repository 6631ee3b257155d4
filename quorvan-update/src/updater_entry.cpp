#include "quorvan_update/updater_entry.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "quorvan_enrollment/client_transaction.hpp"
#include "quorvan_update/update_engine.hpp"
#include "quorvan_update/update_window.hpp"
#include "quorvan_update/updater_service.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

bool is_unicode(const std::string& argument) {
  return platform::utf16_from_utf8(argument).has_value();
}

// Decimal, an optional leading "+", nothing else.
template <class N>
base::Result<N> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return base::fail("cannot parse a number from empty text");
  N value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return base::fail("number too large");
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-') {
    return base::fail("invalid digit in number");
  }
  return value;
}

base::Result<fs::path> maintenance_directory() {
  const char* program_data = std::getenv("ProgramData");
  if (program_data == nullptr) return base::fail("ProgramData missing");
  return fs::path(program_data) / "Quorvan/Runtime/Maintenance";
}

bool same_components(const fs::path& a, const fs::path& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end() && right != b.end(); ++left, ++right) {
    if (*left != *right) return false;
  }
  return left == a.end() && right == b.end();
}

}  // namespace

base::Result<void> validate_completion_path(const fs::path& path) {
  auto folder = maintenance_directory();
  if (!folder.ok()) return base::fail(folder.error());
  if (!path.has_parent_path() || path.filename() != "done" ||
      !same_components(path.parent_path(), folder.value())) {
    return base::fail("Invalid maintenance completion path");
  }
  for (fs::path step = folder.value();; step = step.parent_path()) {
    std::error_code error;
    const auto status = fs::symlink_status(step, error);
    if (error || !fs::exists(status)) {
      return base::fail("cannot read the maintenance path: " + error.message());
    }
    if (fs::is_symlink(status)) return base::fail("Maintenance path contains a reparse point");
    if (step == step.parent_path()) break;
  }
  return {};
}

base::Result<MaintenanceOutcome> run_maintenance_mode(std::span<const std::string> arguments) {
  if (arguments.empty() || !is_unicode(arguments[0])) return MaintenanceOutcome{};
  if (arguments[0] == "--installer-close-apps") {
    if (arguments.size() != 2) return base::fail("Invalid maintenance arguments");
    if (auto valid = validate_completion_path(arguments[1]); !valid.ok()) {
      return base::fail(valid.error());
    }
    return base::fail("closing the applications for the installer is not available in this build");
  }
  if (arguments[0] == "--maintenance-agent") {
    if (arguments.size() != 4) return base::fail("Invalid restart agent arguments");
    if (!is_unicode(arguments[1])) return base::fail("Invalid PID");
    if (auto pid = parse_decimal<std::uint32_t>(arguments[1]); !pid.ok()) {
      return base::fail(pid.error());
    }
    if (!is_unicode(arguments[2])) return base::fail("Invalid process identity");
    if (auto created = parse_decimal<std::uint64_t>(arguments[2]); !created.ok()) {
      return base::fail(created.error());
    }
    if (auto valid = validate_completion_path(arguments[3]); !valid.ok()) {
      return base::fail(valid.error());
    }
    return base::fail("the restart agent is not available in this build");
  }
  return MaintenanceOutcome{};
}

base::Result<void> run_service_dispatcher(const ReleaseData& release) {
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
