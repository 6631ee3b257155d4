// fake-driver-device: the scripted stand-in for the driver's device as a program of its own, so
// the route service under the service manager can be run against it in another process:
//
//   fake-driver-device
//
// It serves the driver's device under QUORVAN_MACHINE_ROOT as a ready driver answers the route
// service's start: one open accepted, the service binding acknowledged, the handshake answered,
// then the public contract check's driver information and readiness proof; the requests after
// it are held until cancelled. "ready" is written on standard output once the device is served;
// on SIGTERM or SIGINT it stops and writes the number of script steps taken ("steps N") and one
// "deviation ..." line for each request that did not follow the script.

#include <signal.h>

#include <cstdio>

#include "driver/native_codes.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/rigs/precommit_driver.hpp"

int main() {
  using namespace quorvan;
  // Blocked before the device's thread starts, so only the wait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return 2;

  std::vector<testing::FakeStep> script = {testing::OpenStep{0}};
  const std::array<std::uint8_t, 16> driver_id = {0x51, 1, 2,  3,  4,  5,  6,  7,
                                                  8,    9, 10, 11, 12, 13, 14, 15};
  const std::array<std::uint8_t, 16> service_id = {0x52, 1, 2,  3,  4,  5,  6,  7,
                                                   8,    9, 10, 11, 12, 13, 14, 16};
  for (auto& step : testing::handshake_steps(driver_id, service_id)) script.push_back(step);
  const std::array<std::uint8_t, 16> boot_id = {0x53, 1, 2,  3,  4,  5,  6,  7,
                                                8,    9, 10, 11, 12, 13, 14, 17};
  // Declared before the device, whose answers use it, so it outlives it.
  testing::PrecommitDriver driver(driver_id, service_id, boot_id);
  script.push_back(driver.status());
  script.push_back(driver.proof());
  for (int i = 0; i < 64; ++i) script.push_back(testing::HoldStep{0, true});
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(script));
  if (!device.ok()) {
    std::fprintf(stderr, "fake-driver-device: %s\n", device.error().message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  std::printf("steps %zu\n", device.value()->steps_taken());
  for (const auto& deviation : device.value()->deviations()) {
    std::printf("deviation %s\n", deviation.c_str());
  }
  return 0;
}
