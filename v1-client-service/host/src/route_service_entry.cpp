/*
 * Chooses what the process does from its command line and turns the outcome into text and an exit
 * code. The offline checks are recognised only as the first argument after the program path and
 * insist on an exact count, and they are tried before anything else. The service and
 * location-index options are then searched for in the whole list, and whatever remains goes to the
 * development entry. Each road returns a result instead of exiting, so finish_route_service_entry
 * is the one place here that maps failure to an exit code.
 */
#include "route_service_entry.hpp"

#include <algorithm>
#include <cstdio>

#include "development_entry.hpp"
#include "offline_checks.hpp"
#include "platform/model/service_control.hpp"
#include "service_main.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {

namespace {

// Compares whole strings, so an option with a suffix or a value attached does not match. The
// program path is searched too.
bool contains(std::span<const std::string> arguments, std::string_view option) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](const std::string& a) { return a == option; });
}

base::Result<void, ServiceError> refuse(const char* text) {
  return base::fail(ServiceError::message(text));
}

// Registers the one service entry with the service manager. A Win32 error is converted and given a
// context line, which keeps the system's own failure available to the error report.
base::Result<void, ServiceError> start_production_dispatcher() {
  platform::ServiceTableEntry table[] = {{std::string(kRouteServiceName), gen2_service_main}};
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) {
    return base::fail(win32_failure(dispatched.error()).context("IO error in winapi call"));
  }
  return {};
}

}  // namespace

base::Result<void, ServiceError> route_service_entry(std::span<const std::string> arguments,
                                                     std::ostream& out) {
  return route_service_entry(arguments, v1_data_plane::OfflineCheckContext::production(out));
}

base::Result<void, ServiceError> route_service_entry(
    std::span<const std::string> arguments, const v1_data_plane::OfflineCheckContext& checks) {
  // Read before a road is chosen, so the context must carry an output stream even for roads that
  // print nothing.
  std::ostream& out = *checks.out;
  if (arguments.size() >= 2) {
    const std::string& first = arguments[1];
    if (first == "--check-production-inputs") {
      // Four counts the program path, the option and the two directories; the same counting gives
      // three for the checks with one input.
      if (arguments.size() != 4) {
        return refuse("exact public-input and issued-identity directories required");
      }
      return check_production_inputs(arguments[2], arguments[3], checks);
    }
    if (first == "--check-public-release-inputs") {
      if (arguments.size() != 3) return refuse("exact offline public-input directory required");
      return check_public_release_inputs(arguments[2], checks);
    }
    if (first == "--check-approved-configuration") {
      if (arguments.size() != 3) return refuse("exact offline configuration input required");
      return v1_client_service::check_approved_configuration_file(arguments[2], checks);
    }
  }
  if (contains(arguments, "--gen2-service")) {
    // The option is noticed anywhere but accepted only alone. A line such as "program
    // --gen2-service extra" is therefore refused here and does not slip through to the development
    // entry.
    if (arguments.size() != 2 || arguments[1] != "--gen2-service") {
      return refuse("fixed Gen2 SCM entry only");
    }
    return start_production_dispatcher();
  }
  // Unlike the service option, this one tolerates other arguments beside it and ignores them.
  if (contains(arguments, "--check-location-index")) {
    return run_location_index_check(embedded_location_index, out);
  }
  return run_v1_development_entry(arguments);
}

int finish_route_service_entry(const base::Result<void, ServiceError>& result, std::ostream& err) {
  if (result.ok()) return 0;
  err << "Error: " << result.error().display() << '\n';
  auto causes = result.error().causes();
  // The heading is printed only when there is at least one cause, so a plain message stays a
  // single line.
  if (!causes.empty()) {
    err << "\nCaused by:\n";
    for (const auto& cause : causes) err << "    " << cause << '\n';
  }
  return 1;
}

base::Result<void, ServiceError> run_location_index_check(LocationIndexSource index,
                                                          std::ostream& out) {
  // The steady clock is unaffected by changes to the system time, and it is read right around the
  // call so that printing is not counted.
  auto start = std::chrono::steady_clock::now();
  const LocationIndexState& state = index();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Written before the index is tested, so the state's own explanation appears even when the check
  // then fails.
  out << state.status_line << '\n';
  if (state.index == nullptr) return refuse("No usable embedded destination-location index");
  // Taken after the index has been obtained, so its memory is in the figures. Failing to read the
  // counters changes only the text, not the result of the check.
  auto counters = platform::get_process_memory_info(platform::kProcessMemoryCountersExSize);
  out << "load and validation: "
      << format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) << "; "
      << format_memory_text(counters) << '\n';
  out.flush();
  return {};
}

// Clamps a negative duration to zero, then takes the first unit that fits. For 84207130 ns,
// seconds are too large; milliseconds give 84 and a remainder of 207130, which loses its trailing
// zero to make "84.20713ms".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  struct Unit {
    std::uint64_t size;
    // The number of zeros in `size`, which is also the full width of the fraction in that unit.
    int digits;
    const char* name;
  };
  constexpr Unit kUnits[] = {
      {1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const auto& unit : kUnits) {
    // Nanoseconds are exempt from the test so that zero still finds a unit.
    if (ns < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(ns / unit.size);
    if (unit.digits > 0) {
      std::string fraction = std::to_string(ns % unit.size);
      // Restores the leading zeros that to_string drops: 1005000 ns leaves 5000, padded to
      // "005000" and then trimmed to "005", giving "1.005ms" and not "1.5ms". The remainder is
      // below the unit's size, so it never has more than `digits` digits and the subtraction
      // cannot wrap.
      fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      if (!fraction.empty()) text += "." + fraction;
    }
    return text + unit.name;
  }
  return "0ns";
}

std::string format_memory_text(
    const base::Result<platform::ProcessMemoryCountersEx, platform::Win32Error>& counters) {
  if (!counters.ok()) return "memory counters unavailable";
  // Divides by 1048576 bytes, so 1572864 becomes "1.5". Even the largest 64-bit count gives 16
  // characters, which fits the buffer.
  auto mib = [](std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return std::string(buf);
  };
  return "working set " + mib(counters->working_set_size) + " MiB, peak working set " +
         mib(counters->peak_working_set_size) + " MiB, private " + mib(counters->private_usage) +
         " MiB";
}

}  // namespace quorvan::v1_client_service
