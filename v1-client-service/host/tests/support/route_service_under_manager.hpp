#pragma once

// The route service program run for real under the service manager daemon of a temporary
// machine, against the scripted driver device: its status reports, its history, its event log
// and its output, for the tests of its runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/native_codes.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {

// The service's own stop budget, as the bound for waiting on STOPPED.
inline constexpr auto kStopBudget = std::chrono::seconds(19);
inline constexpr auto kStartBudget = std::chrono::seconds(30);
inline const std::string kName(kRouteServiceName);
inline const std::array<std::uint8_t, 16> kDriverId{0xD1, 1, 2,  3,  4,  5,  6,  7,
                                                    8,    9, 10, 11, 12, 13, 14, 15};
inline const std::array<std::uint8_t, 16> kEpoch{0xE0, 1, 2,  3,  4,  5,  6,  7,
                                                 8,    9, 10, 11, 12, 13, 14, 0x42};

// A driver that is ready for `runs` starts of the service.
inline std::vector<testing::FakeStep> ready_driver(int runs) {
  std::vector<testing::FakeStep> steps;
  for (int i = 0; i < runs; ++i) {
    steps.push_back(testing::OpenStep{0});
    for (auto& step : testing::handshake_steps(kDriverId, kEpoch)) steps.push_back(step);
  }
  return steps;
}

class RouteServiceUnderManager : public ::testing::Test {
 protected:
  void SetUp() override { set_up(ready_driver(4), QUORVAN_ROUTE_SERVICE_FIXTURE); }

  void set_up(std::vector<testing::FakeStep> driver, const char* program) {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(driver));
    ASSERT_TRUE(device.ok()) << device.error().message;
    device_ = std::move(device).value();
    program_ = program;
    manager_.emplace(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    scm_.emplace(std::move(client.value()));
    platform::ServiceConfig config;
    config.binary_path = program_;
    config.arguments = {"--gen2-service"};
    ASSERT_TRUE(scm_->create_service(kName, config).ok());
  }

  // The status reports and the exit line of the service's history.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& line : history()) {
      if (line.rfind("status", 0) == 0 || line.rfind("exited", 0) == 0) out.push_back(line);
    }
    return out;
  }

  void fault(const char* operation, std::uint32_t code) {
    ASSERT_TRUE(platform::set_injected_fault(machine_.root(), operation, code).ok());
  }

  platform::ServiceStatus start_and_wait_stopped(std::vector<std::string> args) {
    auto started = scm_->start_service(kName, args);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().display());
    auto stopped = scm_->wait_for_state(kName, platform::service::kStopped, kStartBudget);
    EXPECT_TRUE(stopped.ok());
    wait_exited();
    return stopped.ok() ? stopped->status : platform::ServiceStatus{};
  }

  // The daemon writes the exit line once it has reaped the process.
  void wait_exited() {
    for (int i = 0; i < 1000; ++i) {
      auto h = history();
      if (!h.empty() && h.back().rfind("exited ", 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "service process did not exit";
  }

  std::vector<std::string> history() {
    auto h = scm_->service_history(kName);
    return h.ok() ? h.value() : std::vector<std::string>{};
  }

  std::vector<platform::EventRecord> events() {
    auto read = platform::read_event_records(machine_.root(), kRouteServiceName);
    EXPECT_TRUE(read.ok());
    return read.ok() ? read.value() : std::vector<platform::EventRecord>{};
  }

  std::string service_output() {
    std::ifstream in(machine_.root() / "services" / "logs" / (kName + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TemporaryMachine machine_;
  std::unique_ptr<testing::FakeDevice> device_;
  const char* program_ = nullptr;
  std::optional<test::ManagerProcess> manager_;
  std::optional<platform::ServiceManagerClient> scm_;
};

}  // namespace quorvan::v1_client_service
