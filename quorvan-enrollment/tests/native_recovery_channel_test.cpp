// The recovery conversation with the driver: a mutation table over one good reply, the binding's
// rules, and whole conversations against a fake device answering as the driver does (its own
// record reader and reply writer), with its not-ready start, its retry answer and a late reply.

#include "quorvan_enrollment/recovery/native_recovery_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/win32_error.hpp"
#include "testing/rigs/recovery_driver.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using migration::Id16;
using Bytes = std::vector<std::uint8_t>;
// Tests the client's end of the recovery channel in two ways. Replies built by good_reply are
// altered and passed straight to verify_recovery_reply, with no device involved. Whole exchanges
// run through a NativeRecoveryChannel whose other end is a FakeDevice; the device's steps share a
// RecoveryDriverState with the test, which reads back from it what was received. A conversation
// goes snapshot, then binding, then drain, since a bound channel gives no more snapshots. Refusals
// checked by text are compared with this constant, so it must match the channel's wording.
constexpr char kRedemption[] = "native redemption unavailable/stale/invalid";
// Nothing stops these channels but where a test says so.
base::StopFlag::Sender kept_running(false);
// Subscribes to kept_running, so it must stay below it: globals of one file are built in the order
// they are written.
base::StopFlag::Receiver running = kept_running.subscribe();

const Id16 kNonce{0x4E, 1};
const AcknowledgedBinding kBinding{migration::Digest32{0xAB, 1}, Id16{0x1A, 2}, Id16{0x5B, 3}, 9};

// Builds a reply that passes as it stands: a snapshot, or a drain that repeats kBinding. The
// instance, session and boot identity all differ and none is zero, since the table shows a missing
// or repeated one being refused. Floor, boot id and time are the same in both kinds, so a drain
// agrees with the snapshot taken before it.
driver::Efr2 good_reply(bool drain) {
  driver::Efr2 r;
  r.request_id = 7;
  r.nonce = kNonce;
  r.kind = drain ? 2 : 0;
  r.detail = drain ? 15 : 0;
  r.driver_instance = {0xD1, 1};
  r.recovery_session = {0xC1, 2};
  r.boot_id = 3;
  r.floor = 5;
  r.now_ms = 1000;
  r.recovery_flag = 1;
  r.boot_identity = {0xB0, 7};
  if (drain) {
    r.installation = kBinding.installation;
    // The names cross over here: the reply's binding_identity holds the binding's subject, and its
    // binding_digest holds the binding's binding_identity.
    r.binding_identity = kBinding.subject;
    r.binding_digest = kBinding.binding_identity;
    r.ceiling = kBinding.selection;
  }
  return r;
}

// The first verification has no earlier snapshot and no binding. Its result becomes the snapshot
// that the drain and the table's rows are compared with, so a row can fail against the request,
// that snapshot or the binding, or by being wrong in itself.
TEST(RecoveryReply, EveryFieldOfTheReplyIsCheckedAgainstTheRequestAndTheSnapshotBefore) {
  auto snapshot =
      verify_recovery_reply(driver::encode(good_reply(false)), 7, kNonce, std::nullopt, nullptr);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().text;
  EXPECT_EQ(snapshot->floor, 5u);
  EXPECT_EQ(snapshot->boot_witness, (Id16{0xB0, 7}));
  auto drain =
      verify_recovery_reply(driver::encode(good_reply(true)), 7, kNonce, *snapshot, &kBinding);
  ASSERT_TRUE(drain.ok()) << drain.error().text;

  using FieldEdit = std::function<void(driver::Efr2&)>;
  using ByteEdit = std::function<void(Bytes&)>;
  // A row makes one edit to a good reply, by field or by byte, and leaves the other edit null.
  // Byte edits reach what the field edits do not, such as the length or the fourth byte of the
  // header. The drain flag picks both the kind of reply and whether kBinding is passed.
  const struct {
    const char* name;
    bool drain;
    FieldEdit field;
    ByteEdit bytes;
  } refused[] = {
      {"192 bytes", false, nullptr, [](Bytes& b) { b.resize(192); }},
      {"209 bytes", false, nullptr, [](Bytes& b) { b.push_back(0); }},
      {"EFR1", false, nullptr, [](Bytes& b) { b[3] = '1'; }},
      {"another request id", false, [](driver::Efr2& r) { r.request_id = 8; }, nullptr},
      {"another nonce", false, [](driver::Efr2& r) { r.nonce[0] ^= 1; }, nullptr},
      {"fence state", false, [](driver::Efr2& r) { r.fence_state = 1; }, nullptr},
      {"reserved tail", false, nullptr, [](Bytes& b) { b[185] = 1; }},
      {"recovery flag 2", false, nullptr, [](Bytes& b) { b[168] = 2; }},
      {"recovery flag changed", false, [](driver::Efr2& r) { r.recovery_flag = 0; }, nullptr},
      {"no incarnation", false, [](driver::Efr2& r) { r.driver_instance = {}; }, nullptr},
      {"claim as incarnation", false,
       [](driver::Efr2& r) { r.recovery_session = r.driver_instance; }, nullptr},
      {"no boot id", false, [](driver::Efr2& r) { r.boot_id = 0; }, nullptr},
      {"witness as claim", false, [](driver::Efr2& r) { r.boot_identity = r.recovery_session; },
       nullptr},
      {"another witness", false, [](driver::Efr2& r) { r.boot_identity[1] = 8; }, nullptr},
      {"another floor", false, [](driver::Efr2& r) { r.floor = 6; }, nullptr},
      {"another boot id", false, [](driver::Efr2& r) { r.boot_id = 4; }, nullptr},
      {"an earlier time", false, [](driver::Efr2& r) { r.now_ms = 999; }, nullptr},
      {"a snapshot of kind 2", false, [](driver::Efr2& r) { r.kind = 2; }, nullptr},
      {"a snapshot with binding bytes", false,
       [](driver::Efr2& r) { r.installation = kBinding.installation; }, nullptr},
      {"drain pending 1", true, [](driver::Efr2& r) { r.pending = 1; }, nullptr},
      {"drain still at work", true, [](driver::Efr2& r) { r.retired = 1; }, nullptr},
      {"drain detail", true, [](driver::Efr2& r) { r.detail = 0; }, nullptr},
      {"drain another installation", true, [](driver::Efr2& r) { r.installation[0] ^= 1; },
       nullptr},
      {"drain another subject", true, [](driver::Efr2& r) { r.binding_identity[0] ^= 1; }, nullptr},
      {"drain another identity", true, [](driver::Efr2& r) { r.binding_digest[0] ^= 1; }, nullptr},
      {"drain another selection", true, [](driver::Efr2& r) { r.ceiling = 10; }, nullptr},
  };
  // A field edit must come before encode and a byte edit after it, or it would not reach the bytes
  // being checked. The earlier time, for example, encodes 999 against the snapshot's 1000, and the
  // other selection encodes 10 against the binding's 9.
  for (const auto& c : refused) {
    driver::Efr2 reply = good_reply(c.drain);
    if (c.field) c.field(reply);
    Bytes bytes = driver::encode(reply);
    if (c.bytes) c.bytes(bytes);
    auto checked =
        verify_recovery_reply(bytes, 7, kNonce, *snapshot, c.drain ? &kBinding : nullptr);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().text, kRedemption) << c.name;
  }
  // An equal time is the same moment, accepted; a drain is never the first reply.
  EXPECT_TRUE(
      verify_recovery_reply(driver::encode(good_reply(false)), 7, kNonce, *snapshot, nullptr).ok());
  EXPECT_FALSE(
      verify_recovery_reply(driver::encode(good_reply(true)), 7, kNonce, std::nullopt, &kBinding)
          .ok());
}

// A conversation against a fake device in the driver's place.
struct Conversation {
  // Fatal assertions cannot be used in a constructor, so a failed start just returns and leaves
  // the channel without a device; a test must assert channel.device before it goes on. The device
  // gets one step for the opening besides those for the requests.
  explicit Conversation(std::size_t requests) {
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName),
                                             testing::recovery_driver_steps(state, requests));
    if (!device.ok()) return;
    device_ = std::move(device.value());
    auto opened = open_recovery_channel();
    if (!opened.ok()) return;
    channel = std::move(opened.value());
  }

  // Members are destroyed in reverse order: the channel goes first, then the device, then the
  // state and the machine. Keep that order when adding one.
  test::TemporaryMachine machine;
  std::shared_ptr<testing::RecoveryDriverState> state =
      std::make_shared<testing::RecoveryDriverState>();
  std::unique_ptr<testing::FakeDevice> device_;
  NativeRecoveryChannel channel;
};

TEST(RecoveryChannel, ASnapshotABindingAndADrainTheDriverReadsAsSent) {
  Conversation c(3);
  ASSERT_TRUE(c.channel.device);
  auto first = take_recovery_snapshot(c.channel, running);
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto second = take_recovery_snapshot(c.channel, running);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_GT(second->driver_time_ms, first->driver_time_ms);

  // The selection must lie above the floor; the same binding again changes nothing, another
  // one is refused.
  AcknowledgedBinding low = kBinding;
  // A selection equal to the floor is already too low, and its refusal leaves the channel unbound,
  // as the good binding is accepted next.
  low.selection = first->floor;
  EXPECT_FALSE(record_acknowledged_binding(c.channel, low).ok());
  ASSERT_TRUE(record_acknowledged_binding(c.channel, kBinding).ok());
  EXPECT_TRUE(record_acknowledged_binding(c.channel, kBinding).ok());
  AcknowledgedBinding other = kBinding;
  other.subject[0] ^= 1;
  EXPECT_FALSE(record_acknowledged_binding(c.channel, other).ok());
  EXPECT_EQ(take_acknowledged_binding(c.channel), kBinding);

  // No snapshot once bound, and nothing sent for it.
  EXPECT_FALSE(take_recovery_snapshot(c.channel, running).ok());
  // The opening and the two snapshots make three steps; neither the bindings nor the refused
  // snapshot added one.
  EXPECT_EQ(c.device_->steps_taken(), 3u);

  auto drained = request_standard_recovery_drain(c.channel);
  ASSERT_TRUE(drained.ok()) << drained.error().text;
  EXPECT_TRUE(c.device_->deviations().empty());
  ASSERT_EQ(c.state->requests.size(), 3u);
  // Index 2 is the drain, after the two snapshots. Its id of 3 shows that ids start at 1 and rise
  // by one with each request.
  const driver::RecoveryRecord& fence = c.state->requests[2];
  EXPECT_TRUE(fence.fence);
  EXPECT_EQ(fence.request_id, 3u);
  EXPECT_EQ(fence.driver_instance, c.state->driver_instance);
  EXPECT_EQ(fence.recovery_session, c.state->recovery_session);
  EXPECT_EQ(fence.installation, kBinding.installation);
  EXPECT_EQ(fence.binding_identity, kBinding.subject);
  EXPECT_EQ(fence.binding_digest, kBinding.binding_identity);
  EXPECT_EQ(fence.ceiling, kBinding.selection);
  EXPECT_EQ(fence.floor, 5u);
  EXPECT_EQ(fence.boot_id, 3u);
  EXPECT_EQ(fence.boot_identity, c.state->witness());
  // The drain's reply also becomes the acknowledged snapshot, so the time held is now that of the
  // driver's last answer.
  EXPECT_EQ(take_acknowledged_snapshot(c.channel).driver_time_ms, c.state->now_ms);
}

TEST(RecoveryChannel, TheFirstSnapshotWaitsForADriverNotReadyYet) {
  test::TemporaryMachine machine;
  auto state = std::make_shared<testing::RecoveryDriverState>();
  std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
  for (int i = 0; i < 4; ++i) {
    steps.push_back(
        testing::status_answer(testing::kRecoveryCode, platform::ntstatus::kDeviceNotReady));
  }
  auto answers = testing::recovery_driver_steps(state, 1);
  // Step 0 of these answers is an opening, which the script above already has, so only the step
  // that answers a request is taken.
  steps.push_back(answers[1]);
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  ASSERT_TRUE(device.ok());
  auto channel = open_recovery_channel();
  ASSERT_TRUE(channel.ok());
  auto snapshot = take_recovery_snapshot(channel.value(), running);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().text;
  // Each not-ready answer uses up a request id: four of them take 1 to 4 and the answered request
  // carries 5. The state records just that last one, because the plain status answers do not pass
  // through it.
  EXPECT_EQ(channel->request_counter, 5u);
  ASSERT_EQ(state->requests.size(), 1u);
  EXPECT_EQ(state->requests[0].request_id, 5u);
}

// A stop ends the wait for a driver not ready: the request is not asked again.
TEST(RecoveryChannel, AStopEndsTheWaitForADriverNotReadyYet) {
  test::TemporaryMachine machine;
  std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
  for (int i = 0; i < 2; ++i) {
    steps.push_back(
        testing::status_answer(testing::kRecoveryCode, platform::ntstatus::kDeviceNotReady));
  }
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  ASSERT_TRUE(device.ok());
  auto channel = open_recovery_channel();
  ASSERT_TRUE(channel.ok());
  // The stop is set before the snapshot is asked for, yet the first request still goes out: the
  // counter ends at 1, not 0.
  base::StopFlag::Sender stopping(true);
  auto stop = stopping.subscribe();
  auto snapshot = take_recovery_snapshot(channel.value(), stop);
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error().text, kRedemption);
  EXPECT_EQ(channel->request_counter, 1u);
}

TEST(RecoveryChannel, ADrainTheDriverAsksToRetryReturnsItsErrorOtherFailuresAreOneText) {
  Conversation c(4);
  c.state->retries = 1;
  ASSERT_TRUE(c.channel.device);
  ASSERT_TRUE(take_recovery_snapshot(c.channel, running).ok());
  ASSERT_TRUE(record_acknowledged_binding(c.channel, kBinding).ok());
  const AcknowledgedSnapshot before = take_acknowledged_snapshot(c.channel);
  auto retry = request_standard_recovery_drain(c.channel);
  ASSERT_FALSE(retry.ok());
  EXPECT_TRUE(is_native_retry(retry.error()));
  EXPECT_EQ(retry.error().windows_error, platform::win32::kRetry);
  EXPECT_EQ(take_acknowledged_snapshot(c.channel), before);  // unchanged
  // The retry answer left the session and the binding usable, so the same drain goes through
  // without a new snapshot.
  ASSERT_TRUE(request_standard_recovery_drain(c.channel).ok());

  // Any other answer of the exchange is the one redemption error.
  auto refused =
      request_recovery_drain(c.channel,
                             [](v1_gen2_control::NativeDispatcher&, std::span<const std::uint8_t>,
                                std::uint64_t) -> base::Result<Bytes, IoError> {
                               // Not ready, which the first snapshot waits out, is an ordinary
                               // failure for a drain and does not come back as a retry.
                               return base::fail(IoError::windows(platform::win32::kNotReady));
                             });
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(is_native_retry(refused.error()));
  EXPECT_EQ(refused.error().text, kRedemption);
}

TEST(RecoveryChannel, AReplyOverFiveSecondsAfterItsRequestIsRefused) {
  Conversation c(2);
  ASSERT_TRUE(c.channel.device);
  ASSERT_TRUE(take_recovery_snapshot(c.channel, running).ok());
  ASSERT_TRUE(record_acknowledged_binding(c.channel, kBinding).ok());
  auto late = request_recovery_drain(
      c.channel, [](v1_gen2_control::NativeDispatcher& dispatcher,
                    std::span<const std::uint8_t> request, std::uint64_t capacity) {
        // The reply is fetched first and delayed afterwards, so a good answer is refused purely
        // for reaching the caller after 5.2 seconds, 200 ms over the limit. The time limit
        // therefore has to cover the whole exchange call.
        auto reply = send_recovery_request(dispatcher, request, capacity);
        std::this_thread::sleep_for(std::chrono::milliseconds(5200));
        return reply;
      });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, kRedemption);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
