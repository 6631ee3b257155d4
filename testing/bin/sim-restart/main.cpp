// sim-restart: restarts the model machine under QUORVAN_MACHINE_ROOT as Windows restarts:
//
//   sim-restart
//
// At shut-down every running service is asked to stop and waited for. Then the machine starts
// again: a new boot, in which every volatile registry key is gone; every service registered for
// automatic start is started; and at the user's sign-in each of the user's RunOnce values is
// deleted and its command run to its end, as Windows runs them; a line on standard output says
// how each ended. The service manager daemon of
// the root keeps serving throughout; it stands for the one of the new boot.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_root.hpp"
#include "platform/registry.hpp"
#include "platform/service_api.hpp"
#include "platform/service_control.hpp"
#include "platform/service_manager.hpp"
#include "testing/run_program.hpp"

namespace {

using namespace quorvan;
namespace svc = platform::service;
using namespace std::chrono_literals;

constexpr std::string_view kRunOnce[] = {"Software", "Microsoft", "Windows", "CurrentVersion",
                                         "RunOnce"};

int failed(const std::string& why) {
  std::fprintf(stderr, "sim-restart: %s\n", why.c_str());
  return 1;
}

// The command text of a REG_SZ value: UTF-16 units up to the first zero, as UTF-8 (the model's
// commands are ASCII paths and words).
std::string command_text(const platform::RegistryValue& value) {
  std::string text;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const unsigned unit = value.data[i] | (static_cast<unsigned>(value.data[i + 1]) << 8);
    if (unit == 0) break;
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return failed("usage: sim-restart");
  auto root = platform::machine_root();
  if (!root.ok()) return failed("QUORVAN_MACHINE_ROOT is not set");
  auto client = platform::ServiceManagerClient::open();
  if (!client.ok()) return failed("no service manager serves the machine root");
  auto names = client->list_services();
  if (!names.ok()) return failed("the services cannot be listed");

  // Shut-down.
  for (const std::string& name : names.value()) {
    auto status = client->query_service_status(name);
    if (!status.ok() || status->status.current_state == svc::kStopped) continue;
    (void)client->stop_service(name);
    if (!client->wait_for_state(name, svc::kStopped, 30s).ok()) {
      return failed("service " + name + " did not stop");
    }
  }

  if (!platform::simulate_restart(root.value()).ok()) return failed("the boot cannot change");

  // The new boot's automatic services.
  for (const std::string& name : names.value()) {
    auto config = client->query_service_config(name);
    if (!config.ok() || config->start_type != svc::kAutoStart) continue;
    if (!client->start_service(name, {}).ok()) return failed("service " + name + " did not start");
  }

  // Sign-in: RunOnce, each value gone before its command runs.
  platform::RegistryKey key = platform::RegistryKey::current_user();
  for (std::string_view name : kRunOnce) {
    auto next = platform::reg_open_key(key, name, 0, 0);
    if (!next.ok()) return 0;  // no RunOnce key: nothing to run
    key = std::move(next.value());
  }
  auto values = platform::reg_enum_value_names(key);
  if (!values.ok()) return failed("the RunOnce values cannot be listed");
  for (const std::string& name : values.value()) {
    auto value = platform::reg_query_value(key, name);
    if (!value.ok()) continue;
    (void)platform::reg_delete_value(key, name);
    if (value->type != platform::registry::kRegSz) continue;
    auto command = platform::split_service_command_line(command_text(value.value()));
    if (!command) {
      std::fprintf(stderr, "sim-restart: RunOnce %s is not a command line\n", name.c_str());
      continue;
    }
    const int status = test::run_program(command->first, command->second);
    std::printf("RunOnce %s ended with %d\n", name.c_str(), status);
  }
  return 0;
}
