#include <gtest/gtest.h>

#include "driver/native_codes.hpp"
#include "driver/udp_records.hpp"
#include "testing/fake_device.hpp"
#include "testing/temporary_machine.hpp"
#include "testing/udp_capture_records.hpp"
#include "v1_client_service/udp_carry.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace control = v1_gen2_control;

driver::Id16 id16(std::uint8_t seed) {
  driver::Id16 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

driver::Epw1 scope_policy() {
  driver::Epw1 w;
  w.driver = id16(1);
  w.service = id16(40);
  w.app.fill(0x61);  // the application digest the record carries
  w.scope = 11;
  w.policy = 21;
  w.listener = 23;
  w.session_value = 26;
  w.policy_value_2 = 22;
  w.policy_value_4 = 24;
  w.policy_value_5 = 25;
  w.listening_family = 4;
  w.listening_compartment = 1;
  return w;
}

// A reply injected through the scripted device, which answers with `code`.
struct InjectionRig {
  explicit InjectionRig(std::uint32_t code) {
    std::vector<testing::FakeStep> steps{
        testing::OpenStep{0},
        testing::AnswerStep{
            driver::native_code(driver::function::kUdpInject),
            [code](std::span<const std::uint8_t> input) {
              auto sent = driver::parse_udp_record(input, true);
              return testing::FakeReply{
                  0, driver::udp_answer(sent ? sent->header.record_id : 0, code), {}};
            }}};
    auto started = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!started) return;
    device = std::move(started).value();
    auto native = control::open_gen2_device();
    if (!native) return;
    (*native)->registration = control::NativeRegistration{policy.driver, policy.service, 4};
    control::OpenedNativeScope opened;
    opened.policy = policy;
    opened.grant_deadline = std::chrono::steady_clock::now() + 20s;
    scope = std::make_shared<control::NativeUdpScope>(*native, opened, id16(90),
                                                      std::vector<control::NativeUdpTarget>{});
    capture.native_record = testing::udp_capture_record(policy, '1', 1, id16(90), 0, 0, 0);
    capture.native_owner = scope->epoch();
    capture.validity_deadline = std::chrono::steady_clock::now() + 5s;
  }

  test::TemporaryMachine root;
  driver::Epw1 policy = scope_policy();
  std::unique_ptr<testing::FakeDevice> device;
  std::shared_ptr<control::NativeUdpScope> scope;
  UdpCapture capture;
};

TEST(DriverUdpInjection, TheReplyGoesToTheDriverUnderItsCapture) {
  struct Case {
    std::string name;
    std::uint32_t code;
    std::uint32_t index;
  };
  const std::vector<Case> cases = {
      {"injected", driver::kUdpAnswerOk, kUdpReplyInjected},
      {"flow ended", driver::kUdpNoReturnBinding, kUdpReplyFlowEnded},
  };
  const std::vector<std::uint8_t> payload{'p', 'o', 'n', 'g'};
  for (const auto& c : cases) {
    InjectionRig rig(c.code);
    ASSERT_TRUE(rig.scope) << c.name;
    DriverUdpInjector injector(rig.scope);
    auto injected = injector.inject_udp_reply(rig.capture, payload);
    ASSERT_TRUE(injected.ok()) << c.name << ": " << injected.error().message;
    EXPECT_EQ(*injected, c.index) << c.name;
    const auto inputs = rig.device->inputs();
    ASSERT_EQ(inputs.size(), 1u) << c.name;
    auto sent = driver::parse_udp_record(inputs[0], true);
    ASSERT_TRUE(sent.ok()) << c.name;
    EXPECT_EQ(sent->payload, payload) << c.name;
  }
}

TEST(DriverUdpInjection, NothingIsSentForAStoppedScopeOrAnotherOpening) {
  const std::vector<std::uint8_t> payload{1};
  InjectionRig stopped(0);
  ASSERT_TRUE(stopped.scope);
  stopped.scope->close();
  auto refused = DriverUdpInjector(stopped.scope).inject_udp_reply(stopped.capture, payload);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "UDP application stopped");

  InjectionRig other(0);
  ASSERT_TRUE(other.scope);
  other.capture.native_owner = std::make_shared<int>(0);
  auto stale = DriverUdpInjector(other.scope).inject_udp_reply(other.capture, payload);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "capture_channel");

  InjectionRig unbound(0);
  auto unavailable = DriverUdpInjector(nullptr).inject_udp_reply(unbound.capture, payload);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().message, "UDP scope unavailable");
  EXPECT_TRUE(stopped.device->inputs().empty());
  EXPECT_TRUE(other.device->inputs().empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
