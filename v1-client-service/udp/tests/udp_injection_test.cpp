#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "driver/native_codes.hpp"
#include "driver/udp_records.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/ids.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/wire/udp_capture_records.hpp"
#include "v1_client_service/udp_carry.hpp"
#include "v1_client_service/udp_native_capture.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace control = v1_gen2_control;

using testing::id16;

// A reply injected through the scripted device, which answers with `code`.
testing::AnswerStep inject_answer(std::uint32_t code) {
  return {driver::native_code(driver::function::kUdpInject),
          [code](std::span<const std::uint8_t> input) {
            auto sent = driver::parse_udp_record(input, true);
            return testing::FakeReply{
                0, driver::udp_answer(sent ? sent->header.record_id : 0, code), {}};
          }};
}

// A native UDP scope over the scripted device, with one capture read under it.
struct InjectionRig {
  explicit InjectionRig(std::uint32_t code) : InjectionRig({inject_answer(code)}) {}
  explicit InjectionRig(std::vector<testing::FakeStep> answers,
                        std::vector<control::NativeUdpTarget> targets = {}) {
    std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
    steps.insert(steps.end(), answers.begin(), answers.end());
    auto started = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!started) return;
    device = std::move(started).value();
    auto native = control::open_gen2_device();
    if (!native) return;
    (*native)->registration = control::NativeRegistration{policy.driver, policy.service, 4};
    control::OpenedNativeScope opened;
    opened.policy = policy;
    opened.listener_generation = policy.listener;
    opened.grant_deadline = std::chrono::steady_clock::now() + 20s;
    scope =
        std::make_shared<control::NativeUdpScope>(*native, opened, id16(90), std::move(targets));
    capture.native_record = testing::udp_capture_record(policy, '1', 1, id16(90), 0, 0, 0);
    capture.native_owner = scope->epoch();
    capture.validity_deadline = std::chrono::steady_clock::now() + 5s;
  }

  test::TemporaryMachine root;
  driver::Epw1 policy = testing::udp_scope_policy();
  std::unique_ptr<testing::FakeDevice> device;
  std::shared_ptr<control::NativeUdpScope> scope;
  UdpCapture capture;
};

TEST(DriverUdpInjection, TheReplyGoesToTheDriverUnderItsCapture) {
  struct Case {
    std::string name;
    std::uint32_t code;
    std::uint32_t index;
    std::string acknowledged;  // the event's details: the driver's code
  };
  const std::vector<Case> cases = {
      {"injected", driver::kUdpAnswerOk, kUdpReplyInjected, "\"extra\":0,"},
      {"flow ended", driver::kUdpNoReturnBinding, kUdpReplyFlowEnded, "\"extra\":4097,"},
  };
  const std::vector<std::uint8_t> payload{'p', 'o', 'n', 'g'};
  for (const auto& c : cases) {
    InjectionRig rig(c.code);
    ASSERT_TRUE(rig.scope) << c.name;
    auto owner = std::make_shared<Gen2Scope>(1);
    DriverUdpInjector injector(rig.scope, owner);
    auto injected = injector.inject_udp_reply(rig.capture, payload);
    ASSERT_TRUE(injected.ok()) << c.name << ": " << injected.error().message;
    EXPECT_EQ(*injected, c.index) << c.name;
    const auto events = owner->events.snapshot();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].label, "native_udp_injection_ack");
    EXPECT_EQ(events[0].code, c.index == kUdpReplyInjected ? 0 : 1) << c.name;
    EXPECT_NE(events[0].details.find(c.acknowledged), std::string::npos) << events[0].details;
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

// Another exchange of a scope's UDP channel, holding it on a thread of its own until released.
class HeldExchange {
 public:
  explicit HeldExchange(ScopeUdpChannel& channel) {
    auto held = held_.get_future();
    holder_ = std::thread([&channel, released = release_.get_future(), this]() mutable {
      channel.exchange([&](ScopeUdpChannel::Native&) {
        held_.set_value();
        released.wait();
      });
    });
    held.wait();
  }
  ~HeldExchange() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread holder_;
};

// Until the thread `tid` of this process sleeps (here: waits for a lock the test holds).
void wait_until_sleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') {
      return;
    }
    std::this_thread::yield();
  }
}

TEST(DriverUdpInjection, AStopWhileAnInjectionWaitsForTheScopesUdpLockEndsItBeforeTheDevice) {
  const std::vector<std::uint8_t> payload{'p'};
  InjectionRig rig(driver::kUdpAnswerOk);
  ASSERT_TRUE(rig.scope);
  auto owner = std::make_shared<Gen2Scope>(1);
  DriverUdpInjector injector(rig.scope, owner);
  std::optional<base::Result<std::uint32_t>> injected;
  {
    HeldExchange held(owner->udp_channel);  // another exchange of the scope
    std::atomic<pid_t> tid{0};
    std::thread injecting([&] {
      tid = ::gettid();
      injected.emplace(injector.inject_udp_reply(rig.capture, payload));
    });
    while (tid.load() == 0) std::this_thread::yield();
    wait_until_sleeping(tid.load());
    rig.scope->close();
    held.release();
    injecting.join();
  }
  ASSERT_TRUE(injected);
  ASSERT_FALSE(injected->ok());
  // Stopped at the lock, as a rule; at the first look when the thread slept before it.
  const auto& message = injected->error().message;
  EXPECT_TRUE(message == "UDP application stopped while awaiting injection owner" ||
              message == "UDP application stopped")
      << message;
  EXPECT_TRUE(rig.device->inputs().empty());
  EXPECT_EQ(owner->events.count("native_udp_injection_ack"), 0u);
}

// The driver's read answers, and the capture they give the worker.
testing::AnswerStep read_answer(std::function<driver::Bytes(std::uint64_t request_id)> answer) {
  return {driver::native_code(driver::function::kUdpRead),
          [answer](std::span<const std::uint8_t> input) {
            auto read = driver::parse_udp_read(input);
            return testing::FakeReply{0, answer(read ? read->request_id : 0), {}};
          }};
}

TEST(DriverUdpCapture, ARecordReadBecomesAUsableCaptureAndAMarkedOneAnEvent) {
  const auto policy = testing::udp_scope_policy();
  InjectionRig rig({read_answer([&](std::uint64_t id) {
                      return testing::udp_capture_record(policy, '1', id, id16(90), 0, 0, 4);
                    }),
                    read_answer([](std::uint64_t id) { return driver::udp_answer(id, 4097); }),
                    read_answer([](std::uint64_t id) { return driver::udp_answer(id, 4098); })});
  ASSERT_TRUE(rig.scope);
  auto scope = std::make_shared<Gen2Scope>(1);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  DriverUdpCaptureSource source(scope, rig.scope);
  NativeUdpCaptureScope admission(rig.scope, UdpRouteIdentity{});

  auto read = source.read_capture();
  ASSERT_TRUE(read.ok()) << read.error().display();
  ASSERT_TRUE(read->has_value());
  const auto& datagram = (*read)->datagram;
  EXPECT_EQ(datagram.remote_address[0], 93);
  EXPECT_EQ(datagram.remote_port, 3074);
  EXPECT_EQ((*read)->payload, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(scope->events.count("native_udp_read"), 1u);
  // Its words are those the admission checks against the same native scope.
  auto accepted = accept_native_udp_capture(admission, datagram, std::chrono::steady_clock::now());
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  ASSERT_TRUE(accepted->has_value());
  EXPECT_EQ((*accepted)->native_owner, rig.scope->epoch());
  EXPECT_EQ((*accepted)->exit_tag, id16(90));

  for (const char* label : {"stale_capture_drop", "no_return_slot_drop"}) {
    auto marked = source.read_capture();
    ASSERT_TRUE(marked.ok()) << label;
    EXPECT_FALSE(marked->has_value()) << label;
    EXPECT_EQ(scope->events.count(label), 1u);
  }

  request_scope_stop(*scope);
  auto stopped = source.read_capture();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(rig.device->inputs().size(), 3u);  // nothing read for a stopped scope
}

TEST(DriverUdpCapture, TheChosenExitIsBoundAsTheDriversTarget) {
  const std::vector<control::NativeUdpTarget> targets{{{}, id16(90)}, {{}, id16(71)}};
  InjectionRig rig({testing::AnswerStep{driver::native_code(driver::function::kUdpTargets),
                                        [](std::span<const std::uint8_t> input) {
                                          auto asked = driver::parse_udp_select(input);
                                          if (!asked) return testing::FakeReply{};
                                          auto header = asked->header;
                                          header.target_flags = 3;
                                          header.target_index = asked->target_index;
                                          header.physical_exit = id16(71);
                                          auto answer = driver::pack_udp_select_answer(header);
                                          return testing::FakeReply{0, answer.value_or({}), {}};
                                        }}},
                   targets);
  ASSERT_TRUE(rig.scope);
  auto scope = std::make_shared<Gen2Scope>(1);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  DriverUdpCaptureSource source(scope, rig.scope);
  rig.capture.native_record = testing::udp_capture_record(rig.policy, '1', 1, id16(90), 1, 0, 0);

  UdpExitTag unknown{};
  unknown.fill(7);
  auto refused = source.select_capture_exit(rig.capture, unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "UDP relay target unknown");

  auto selected = source.select_capture_exit(rig.capture, id16(71));
  ASSERT_TRUE(selected.ok()) << selected.error().display();
  ASSERT_TRUE(selected->has_value());
  EXPECT_EQ(control::native_record_tag16(*(*selected)->native_record), id16(71));
  EXPECT_EQ(scope->events.count("native_udp_selection_ack"), 1u);
  auto sent = driver::parse_udp_select(rig.device->inputs().at(0));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->target_index, 1u);
}

TEST(DriverUdpCapture, AStopWhileAReadWaitsForTheScopesUdpLockEndsItBeforeTheDevice) {
  const auto policy = testing::udp_scope_policy();
  InjectionRig rig({read_answer([&](std::uint64_t id) {
    return testing::udp_capture_record(policy, '1', id, id16(90), 0, 0, 4);
  })});
  ASSERT_TRUE(rig.scope);
  auto scope = std::make_shared<Gen2Scope>(1);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  DriverUdpCaptureSource source(scope, rig.scope);
  EXPECT_EQ(scope->udp_channel.current(), rig.scope);  // the source's channel is the scope's
  std::optional<base::Result<std::optional<UdpCaptureRead>, ServiceError>> read;
  {
    HeldExchange held(scope->udp_channel);  // another exchange of the scope
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
      tid = ::gettid();
      read.emplace(source.read_capture());
    });
    // Let the reader pass its first check and wait for its turn (were it slower, the first check
    // refuses it the same way).
    while (tid.load() == 0) std::this_thread::yield();
    wait_until_sleeping(tid.load());
    request_scope_stop(*scope);
    held.release();
    reader.join();
  }
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().display(), "UDP scope stopped");
  EXPECT_EQ(scope->events.count("native_udp_read"), 0u);
  EXPECT_TRUE(rig.device->inputs().empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
