// Drives the service manager of the current machine root by hand.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/service_manager.hpp"

namespace {

using namespace quorvan::platform;

// usage_error prints this after its message. The options are parsed by hand in parse_config and
// main, so a new one has to be added both there and here.
constexpr const char* kUsage =
    "usage: service-control <command> <service> [options]\n"
    "  create <name> --binary PATH [--arg TEXT]... [--start-type auto|demand|disabled]\n"
    "         [--identity NAME] [--failure-action none|restart|reboot|run:DELAY_MS]...\n"
    "         [--reset-period SECONDS] [--non-crash-failures]\n"
    "         [--sid-type none|unrestricted|restricted]\n"
    "  configure <name> (options as for create; replaces the record)\n"
    "  start <name> [ARG]...\n"
    "  stop <name> [--wait SECONDS]\n"
    "  query <name> [--wait-state STOPPED|START_PENDING|STOP_PENDING|RUNNING] [--timeout SECONDS]\n"
    "  control <name> CODE [EVENT_TYPE] [--session ID]\n"
    "  history <name>\n"
    "  delete <name>\n";

// Reads a whole string as an unsigned 32-bit number, decimal or with a 0x prefix: "0x1F" gives 31
// and "010" gives 10. Empty text, a sign, trailing characters and values above 4294967295 give
// nullopt.
std::optional<std::uint32_t> number(const std::string& text) {
  std::uint32_t v = 0;
  int base = 10;
  std::string_view digits = text;
  // The size must exceed 2, so a bare "0x" stays decimal; parsing then stops at the x and the text
  // is refused.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars succeeds on a leading number alone, so the end pointer is compared too; otherwise
  // "30s" would pass as 30.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Tries the name of each state from kStopped to kPaused, then falls back to number(), so a state
// may also be given by its value. The names must match exactly, including case.
std::optional<std::uint32_t> state_number(const std::string& name) {
  for (std::uint32_t s = service::kStopped; s <= service::kPaused; ++s) {
    if (service_state_name(s) == name) return s;
  }
  return number(name);
}

// Returns 2 for a bad command line, while failed() returns 1 for an operation that did not
// succeed, so a calling script can tell them apart.
int usage_error(const std::string& what) {
  std::cerr << "service-control: " << what << "\n" << kUsage;
  return 2;
}

int failed(const std::string& what, const Win32Error& error) {
  std::cerr << "service-control: " << what << " failed: " << error.display() << '\n';
  return 1;
}

// The state's name is copied into a std::string because %s needs terminated text; the temporary
// lives until printf has returned.
void print_status(const std::string& name, const ServiceStatusProcess& s) {
  std::printf(
      "%s state=%s(%u) controls=0x%x win32_exit=%u service_exit=%u checkpoint=%u "
      "wait_hint_ms=%u pid=%u\n",
      name.c_str(), std::string(service_state_name(s.status.current_state)).c_str(),
      s.status.current_state, s.status.controls_accepted, s.status.win32_exit_code,
      s.status.service_specific_exit_code, s.status.check_point, s.status.wait_hint, s.process_id);
}

// Builds a fresh record from the options, or returns nullopt with the reason in `why`. A
// single-valued option given twice keeps the last value, while --arg and --failure-action append
// in the order given.
std::optional<ServiceConfig> parse_config(const std::vector<std::string>& args, std::string& why) {
  // Starting from a default record is what makes configure a replacement: an option left out gets
  // its default, not the service's present setting.
  ServiceConfig config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& option = args[i];
    bool has_value = i + 1 < args.size();
    // This flag takes no value, so it is handled before the check for one and may stand last.
    if (option == "--non-crash-failures") {
      config.failure_actions_on_non_crash_failures = true;
      continue;
    }
    if (!has_value) {
      why = "missing value after " + option;
      return std::nullopt;
    }
    // The next argument is taken as the value whatever it looks like, so "--arg --verbose" passes
    // "--verbose" on to the service. The increment keeps the loop from reading it again as an
    // option.
    const auto& value = args[++i];
    if (option == "--binary") {
      config.binary_path = value;
    } else if (option == "--arg") {
      config.arguments.push_back(value);
    } else if (option == "--identity") {
      config.service_identity = value;
    } else if (option == "--sid-type") {
      if (value == "none") {
        config.sid_type = service::kSidTypeNone;
      } else if (value == "unrestricted") {
        config.sid_type = service::kSidTypeUnrestricted;
      } else if (value == "restricted") {
        config.sid_type = service::kSidTypeRestricted;
      } else {
        why = "unknown SID type " + value;
        return std::nullopt;
      }
    } else if (option == "--start-type") {
      if (value == "auto") {
        config.start_type = service::kAutoStart;
      } else if (value == "demand") {
        config.start_type = service::kDemandStart;
      } else if (value == "disabled") {
        config.start_type = service::kDisabled;
      } else {
        why = "unknown start type " + value;
        return std::nullopt;
      }
    } else if (option == "--reset-period") {
      auto v = number(value);
      if (!v) {
        why = "bad reset period " + value;
        return std::nullopt;
      }
      config.reset_period_s = *v;
    } else if (option == "--failure-action") {
      // "restart:5000" splits into the type "restart" and a delay of 5000 ms. Without a colon
      // substr takes the whole text and the delay stays 0; "restart:" is refused, as the empty
      // delay is no number.
      auto colon = value.find(':');
      std::string type = value.substr(0, colon);
      std::optional<std::uint32_t> delay = std::uint32_t{0};
      if (colon != std::string::npos) delay = number(value.substr(colon + 1));
      FailureAction action;
      if (type == "none") {
        action.type = service::kActionNone;
      } else if (type == "restart") {
        action.type = service::kActionRestart;
      } else if (type == "reboot") {
        action.type = service::kActionReboot;
      } else if (type == "run") {
        action.type = service::kActionRunCommand;
      } else {
        // Clearing the delay sends an unknown type through the same error as a bad delay.
        delay.reset();
      }
      if (!delay) {
        why = "bad failure action " + value;
        return std::nullopt;
      }
      action.delay_ms = *delay;
      config.failure_actions.push_back(action);
    } else {
      why = "unknown option " + option;
      return std::nullopt;
    }
  }
  // Checked after the loop because the options come in any order; an empty --binary value is
  // refused here as well.
  if (config.binary_path.empty()) {
    why = "--binary is required";
    return std::nullopt;
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Every command needs a service name, so this check comes before args[0] and args[1] are read
  // and before `rest` starts at the third argument.
  if (args.size() < 2) return usage_error("a command and a service name are required");
  const std::string command = args[0];
  const std::string name = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());

  // The connection is opened before the command is looked at, so with no manager to reach even an
  // unknown command ends with 1 rather than 2.
  auto manager = ServiceManagerClient::open();
  if (!manager.ok()) return failed("connecting to the service manager", manager.error());
  auto& scm = manager.value();

  if (command == "create" || command == "configure") {
    std::string why;
    auto config = parse_config(rest, why);
    if (!config) return usage_error(why);
    auto r = command == "create" ? scm.create_service(name, *config)
                                 : scm.change_service_config(name, *config);
    if (!r.ok()) return failed(command, r.error());
    return 0;
  }
  if (command == "start") {
    // Everything after the name goes to the service as start arguments, with no options read from
    // it.
    auto r = scm.start_service(name, rest);
    if (!r.ok()) return failed("start", r.error());
    auto s = scm.query_service_status(name);
    // The start has already succeeded here, so a failed status query only leaves out the status
    // line and the exit code stays 0.
    if (s.ok()) print_status(name, s.value());
    return 0;
  }
  if (command == "stop") {
    // Kept optional so that "--wait 0" still goes through wait_for_state, unlike a stop with no
    // --wait.
    std::optional<std::uint32_t> wait;
    if (rest.size() == 2 && rest[0] == "--wait") {
      wait = number(rest[1]);
      if (!wait) return usage_error("bad --wait value");
    } else if (!rest.empty()) {
      return usage_error("unexpected arguments after stop");
    }
    auto r = scm.stop_service(name);
    if (!r.ok()) return failed("stop", r.error());
    if (wait) {
      auto s = scm.wait_for_state(name, service::kStopped, std::chrono::seconds(*wait));
      if (!s.ok()) return failed("waiting for STOPPED", s.error());
      print_status(name, s.value());
    } else {
      // Without a wait the status is the one the stop call returned, which may not be STOPPED yet.
      // The process id is filled in as 0, so pid=0 here says nothing about the process.
      print_status(name, ServiceStatusProcess{r->status, 0});
    }
    return 0;
  }
  if (command == "query") {
    std::optional<std::uint32_t> state;
    std::uint32_t timeout = 30;
    // Options are read in pairs. A lone last argument is left unread by the loop and caught by the
    // odd-count check below it.
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
      if (rest[i] == "--wait-state") {
        state = state_number(rest[i + 1]);
        if (!state) return usage_error("unknown state " + rest[i + 1]);
      } else if (rest[i] == "--timeout") {
        auto v = number(rest[i + 1]);
        if (!v) return usage_error("bad --timeout value");
        timeout = *v;
      } else {
        return usage_error("unknown option " + rest[i]);
      }
    }
    if (rest.size() % 2 != 0) return usage_error("missing option value");
    // The timeout matters only together with --wait-state; without a state the status is queried
    // once.
    auto s = state ? scm.wait_for_state(name, *state, std::chrono::seconds(timeout))
                   : scm.query_service_status(name);
    if (!s.ok()) return failed("query", s.error());
    print_status(name, s.value());
    return 0;
  }
  if (command == "control") {
    if (rest.empty()) return usage_error("a control code is required");
    auto code = number(rest[0]);
    std::uint32_t event_type = 0;
    std::vector<std::uint8_t> data;
    std::size_t i = 1;
    // The event type is optional, so "--session" in its place must not be parsed as a number. For
    // "14 5 --session 3", i goes from 1 to 2 after the event type and to 4 after the session,
    // which equals the argument count.
    if (i < rest.size() && rest[i] != "--session") {
      auto e = number(rest[i++]);
      if (!e) return usage_error("bad event type");
      event_type = *e;
    }
    if (i + 1 < rest.size() && rest[i] == "--session") {
      auto id = number(rest[i + 1]);
      if (!id) return usage_error("bad session id");
      data = encode_session_notification(*id);
      i += 2;
    }
    // i has to reach the end exactly, so leftover arguments or a --session without its id are
    // refused before anything is delivered.
    if (!code || i != rest.size()) return usage_error("bad control arguments");
    auto r = scm.deliver_control(name, *code, event_type, data);
    if (!r.ok()) return failed("control", r.error());
    std::printf("%s answer=%u\n", name.c_str(), r->answer);
    return 0;
  }
  if (command == "history") {
    auto r = scm.service_history(name);
    if (!r.ok()) return failed("history", r.error());
    // Each line is passed as an argument to "%s", so a percent sign in the history is printed and
    // not read as a format.
    for (const auto& line : r.value()) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (command == "delete") {
    auto r = scm.delete_service(name);
    if (!r.ok()) return failed("delete", r.error());
    return 0;
  }
  return usage_error("unknown command " + command);
}
