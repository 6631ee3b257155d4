// The route host's check of the driver's public contract against a scripted driver device: the
// identity stages with an enrollment that waits out a driver not ready yet, the driver
// information's two options and the readiness proof as the contract.

#include <gtest/gtest.h>

#include <functional>

#include "driver/native_codes.hpp"
#include "host_services.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/ids.hpp"
#include "testing/rigs/precommit_driver.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/native_runtime.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fn = driver::function;

using testing::id16;

const driver::Id16 kDriver = id16(0x10);
const driver::Id16 kService = id16(0x40);
constexpr std::uint32_t kStatusDeviceNotReady = 0xC00000A3;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;

testing::FakeStep not_ready() {
  return testing::status_answer(driver::native_code(fn::kServiceBinding), kStatusDeviceNotReady);
}

struct Run {
  base::Result<PublicNativeContract, NativeStartFailure> result;
  std::size_t steps = 0;
};

Run check(std::vector<testing::FakeStep> after_open, bool stopped = false) {
  test::TemporaryMachine machine;
  std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
  steps.insert(steps.end(), after_open.begin(), after_open.end());
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  EXPECT_TRUE(device.ok());
  base::StopFlag::Sender stop(stopped);
  auto result = check_public_native_contract(0, stop.subscribe());
  return {std::move(result), device.ok() ? (*device)->steps_taken() : 0};
}

// The two handshake steps and the two queries after enrollments refused as not ready `refusals`
// times.
std::vector<testing::FakeStep> contract_steps(
    testing::PrecommitDriver& driver, int refusals,
    std::function<testing::FakeStep(testing::PrecommitDriver&)> status =
        [](testing::PrecommitDriver& d) { return testing::FakeStep(d.status()); }) {
  std::vector<testing::FakeStep> steps;
  for (int i = 0; i < refusals; ++i) steps.push_back(not_ready());
  for (auto& step : testing::handshake_steps(kDriver, kService)) steps.push_back(step);
  steps.push_back(status(driver));
  steps.push_back(driver.proof());
  return steps;
}

TEST(PublicNativeContract, ADriverNotReadyAtFirstIsWaitedForAndItsOptionsTaken) {
  testing::PrecommitDriver driver(kDriver, kService, id16(0x70));
  auto run = check(contract_steps(driver, 3));
  ASSERT_TRUE(run.result.ok()) << run.result.error().error.display();
  EXPECT_TRUE(run.result->retiring_owner_detail);
  EXPECT_TRUE(run.result->release_tolerant);
  EXPECT_EQ(run.result->native->service_epoch, kService);
  EXPECT_EQ(run.steps, 1u + 3u + 4u);
}

TEST(PublicNativeContract, AFailedInformationQueryLeavesBothOptionsOff) {
  testing::PrecommitDriver driver(kDriver, kService, id16(0x70));
  auto run = check(contract_steps(driver, 0, [](testing::PrecommitDriver&) {
    return testing::FakeStep(
        testing::status_answer(driver::native_code(fn::kCapability), kStatusAccessDenied));
  }));
  ASSERT_TRUE(run.result.ok()) << run.result.error().error.display();
  EXPECT_FALSE(run.result->retiring_owner_detail);
  EXPECT_FALSE(run.result->release_tolerant);
}

TEST(PublicNativeContract, AnUnusableContractOrAStopDuringTheWaitEndsTheCheck) {
  testing::PrecommitDriver busy(kDriver, kService, id16(0x70));
  // The proof answers a generation of one slot, below the two a usable contract has.
  busy.spoil_proof = [](driver::Pbr1& proof) {
    proof.capacity = 1;
    proof.busy = 0;
  };
  std::vector<testing::FakeStep> steps = contract_steps(busy, 0);
  auto unusable = check(steps);
  ASSERT_FALSE(unusable.result.ok());
  EXPECT_EQ(unusable.result.error().operation, BootstrapOperation::PublicContract);
  EXPECT_EQ(unusable.result.error().error.display(), "required public native contract unavailable");

  // A service asked to stop sends the enrollment once and does not wait for the driver.
  auto stopped = check({not_ready(), not_ready()}, true);
  ASSERT_FALSE(stopped.result.ok());
  EXPECT_EQ(stopped.result.error().operation, BootstrapOperation::ObserverEnrollment);
  EXPECT_EQ(stopped.result.error().windows_error, std::optional<std::uint32_t>(21u));
  EXPECT_EQ(stopped.steps, 2u);
}

// The installation's services start the host's driver connection through the contract check: a
// usable contract gives the connection with the driver's epoch, an unusable one no connection.
TEST(PublicNativeContract, TheHostsDriverConnectionIsTheContractChecks) {
  for (const bool usable : {true, false}) {
    SCOPED_TRACE(usable);
    test::TemporaryMachine machine;
    testing::PrecommitDriver driver(kDriver, kService, id16(0x70));
    if (!usable) driver.spoil_proof = [](driver::Pbr1& proof) { proof.ready = 0; };
    std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
    for (auto& step : contract_steps(driver, 0)) steps.push_back(step);
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    ASSERT_TRUE(device.ok());
    base::StopFlag::Sender stop(false);
    auto started = unavailable_host_services()->start_native_runtime(stop.subscribe());
    EXPECT_EQ((*device)->steps_taken(), 5u);
    if (usable) {
      ASSERT_TRUE(started.ok()) << started.error().error.display();
      EXPECT_EQ(started.value()->service_epoch, kService);
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().error.display(), "required public native contract unavailable");
    }
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
