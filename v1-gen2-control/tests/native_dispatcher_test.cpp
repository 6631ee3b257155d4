/*
 * Runs native_dispatch and its companion functions against a scripted fake device. A test gives
 * open_with a list of steps, which the device plays in order after an opening step: an answer, or
 * a hold that keeps a request pending. The tests then read the returned bytes or error kind, the
 * dispatcher's poisoned, stopped and epoch-ended state, and the inputs the device recorded.
 * Requests that must overlap go through dispatch_async, and wait_for_inputs makes sure they are at
 * the device before the next check counts on them. Time-outs here run on the real clock, so the
 * order of calls and waits matters.
 */
#include "v1_gen2_control/native_dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "driver/native_codes.hpp"
#include "platform/model/device_channel.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;
using Kind = NativeDispatchError::Kind;
using testing::AnswerStep;
using testing::FakeDevice;
using testing::FakeReply;
using testing::FakeStep;
using testing::HoldStep;
using testing::OpenStep;

// One code serves for the whole suite: the steps below carry 0 where a step may name a code, and
// the device reports no deviation for that.
const std::uint32_t kCode = driver::native_code(driver::function::kBindingEpoch);

// Members are destroyed from the last to the first: the test's hold on the native device goes
// first, then the fake device, then the temporary machine under both.
struct Opened {
  test::TemporaryMachine root;
  std::unique_ptr<FakeDevice> device;
  std::shared_ptr<NativeDevice> native;
};

// Puts the opening step in front, so callers list only what happens to their requests. A failure
// to start or to open gives null, which is why callers assert the pointer before using it.
std::unique_ptr<Opened> open_with(std::vector<FakeStep> steps) {
  // Making Opened first brings up its temporary machine before the fake device starts and before
  // anything is opened.
  auto opened = std::make_unique<Opened>();
  steps.insert(steps.begin(), OpenStep{0});
  auto device = FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  EXPECT_TRUE(device.ok());
  if (!device) return nullptr;
  opened->device = std::move(device).value();
  auto native = open_gen2_device();
  EXPECT_TRUE(native.ok());
  if (!native) return nullptr;
  opened->native = std::move(native).value();
  return opened;
}

// Builds steps that keep their requests pending. With honour_cancel false a request is not given
// back even after a cancel, which is how the tests below reach the poisoned state.
std::vector<FakeStep> holds(std::size_t count, bool honour_cancel = true) {
  return std::vector<FakeStep>(count, HoldStep{0, honour_cancel});
}

// The reported count is separate from the bytes written: {9, 9} with 200 writes two bytes and
// claims 200. Left out, the reply has the length of the output. The lambda copies both values
// because the device runs it after this function has returned.
AnswerStep reply_with(std::vector<std::uint8_t> output,
                      std::optional<std::uint32_t> reported = {}) {
  return {0, [output, reported](std::span<const std::uint8_t>) {
            return FakeReply{0, output, reported};
          }};
}

// Blocks until the device has recorded the count of inputs, for at most 10 s. A failed ASSERT
// leaves just this helper, so the calling test goes on with its next line.
void wait_for_inputs(const FakeDevice& device, std::size_t count) {
  ASSERT_EQ(device.await_inputs(count, 10s).size(), count);
}

using Dispatch = base::Result<std::vector<std::uint8_t>, NativeDispatchError>;

// Runs the blocking call on its own thread. The input moves into the lambda because the call
// outlives this function's arguments, while the dispatcher is held by reference and must outlive
// the future. A future from std::async waits in its destructor, so a test that ends early still
// waits for its requests before the device is torn down.
std::future<Dispatch> dispatch_async(NativeDispatcher& d, std::vector<std::uint8_t> input,
                                     std::uint64_t reply, std::uint64_t reserve,
                                     std::chrono::milliseconds timeout) {
  return std::async(std::launch::async, [&d, input = std::move(input), reply, reserve, timeout] {
    return native_dispatch(d, kCode, input, reply, reserve, timeout);
  });
}

// A success reads as Kind::io, so it can't pass for a limit, a deadline or a stop. The same
// mapping makes it useless for telling a success from an io failure; those tests look at the
// result itself.
Kind kind_of(const Dispatch& result) {
  return result.ok() ? Kind::io : result.error().kind;
}

TEST(NativeDispatcher, SizesOutsideTheBoundsAreRefusedWithoutADeviceCall) {
  struct Case {
    std::size_t input;
    std::uint64_t reply;
  };
  // The largest size accepted in either direction is at most 1048576, since 1048577 is refused
  // both as a reply and as an input. In the first case it is the reply of 0 that is refused: other
  // tests send an empty input with a reply room of 96 and succeed.
  const Case cases[] = {{0, 0}, {0, 1048577}, {1048577, 1}};
  auto opened = open_with({});
  ASSERT_TRUE(opened);
  for (const auto& c : cases) {
    auto result = native_dispatch(*opened->native->dispatcher(), kCode,
                                  std::vector<std::uint8_t>(c.input), c.reply, 0, 1s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Kind::bounds);
    EXPECT_EQ(result.error().to_io_error().text, "native dispatcher bounds");
  }
  // Gives a request that had slipped through time to show up in the device's record; checked at
  // once, an empty record would prove little.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(opened->device->inputs().empty());
}

TEST(NativeDispatcher, RepliesComeBackAtTheReportedLengthAndOverlongCountsAreRefused) {
  auto opened = open_with({reply_with({1, 2, 3, 4, 5}), reply_with({9, 9}, 200)});
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  // The room is 96 bytes but the device reports 5, so the result has length 5 and not 96.
  auto good = native_dispatch(d, kCode, std::vector<std::uint8_t>{7}, 96, 0, 5s);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // The device claims 200 bytes for a room of 96. The call fails with invalid data instead of
  // cutting the reply to 96.
  auto overlong = native_dispatch(d, kCode, {}, 96, 0, 5s);
  ASSERT_FALSE(overlong.ok());
  EXPECT_EQ(overlong.error().kind, Kind::io);
  EXPECT_EQ(overlong.error().io.kind, IoErrorKind::invalid_data);
  EXPECT_EQ(overlong.error().io.text, "native byte count exceeds owned output");
  EXPECT_EQ(opened->device->inputs().front(), (std::vector<std::uint8_t>{7}));
  EXPECT_TRUE(opened->device->deviations().empty());
}

// The dispatcher keeps a completed request's reply room for the next request: a later reply
// still carries only its own bytes, and a count past what the device wrote reads zeros, as a
// fresh room would, never the earlier reply's bytes.
TEST(NativeDispatcher, AReusedReplyRoomGivesEachReplyOnlyItsOwnBytes) {
  // The replies run from long to short so that leftovers would show. The second writes 2 bytes and
  // reports 5: without clearing, positions 3 to 5 would still read 3, 4, 5. The last writes
  // nothing and reports 3, where 7 or 9 might have stayed.
  auto opened = open_with({reply_with({1, 2, 3, 4, 5, 6}), reply_with({9, 9}, 5),
                           reply_with({7}), reply_with({}, 3)});
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  const std::vector<std::vector<std::uint8_t>> expected = {
      {1, 2, 3, 4, 5, 6}, {9, 9, 0, 0, 0}, {7}, {0, 0, 0}};
  for (const auto& want : expected) {
    // The calls run one after another with the same room size, so a completed request's room is
    // there for the next one to take.
    auto reply = native_dispatch(d, kCode, std::vector<std::uint8_t>{1}, 96, 0, 5s);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, want);
  }
}

TEST(NativeDispatcher, ReserveLimitsAdmissionAndTheCapacityIsSixtyFour) {
  // One hold for each request that is to be admitted. Refused requests take no step, so 64 are
  // enough for the 66 calls made before the stop.
  auto opened = open_with(holds(64));
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  std::vector<std::future<Dispatch>> running;
  for (int i = 0; i < 56; ++i) running.push_back(dispatch_async(d, {}, 96, 0, 30s));
  // The 56 must be in flight before the next call, or it could be admitted while slots are still
  // free.
  wait_for_inputs(*opened->device, 56);

  // The reserve is the number of slots that must stay free after admission. With 56 of 64 taken, a
  // 57th request would leave 7, which is fewer than kUdpReserve asks, while the same request with
  // a reserve of 0 still gets in.
  auto udp = native_dispatch(d, kCode, {}, 96, kUdpReserve, 30s);
  EXPECT_EQ(kind_of(udp), Kind::limit);
  for (int i = 0; i < 8; ++i) running.push_back(dispatch_async(d, {}, 96, 0, 30s));
  wait_for_inputs(*opened->device, 64);
  auto sixty_fifth = native_dispatch(d, kCode, {}, 96, 0, 30s);
  EXPECT_EQ(kind_of(sixty_fifth), Kind::limit);
  EXPECT_EQ(sixty_fifth.error().to_io_error().text, "native dispatcher limit");

  // Stop cancels every waiting request; each ends as a deadline.
  EXPECT_TRUE(stop_native_dispatcher(d).empty());
  for (auto& r : running) EXPECT_EQ(kind_of(r.get()), Kind::deadline);
  // These holds honour the cancel, so the requests came back and the dispatcher is stopped without
  // being poisoned. Either state ends the epoch.
  EXPECT_TRUE(read_native_dispatcher_stopped(d));
  EXPECT_FALSE(read_native_dispatcher_poisoned(d));
  EXPECT_TRUE(read_native_epoch_ended(d));
  // After a stop the refusal is of its own kind, so a caller can tell it from a full dispatcher.
  EXPECT_EQ(kind_of(native_dispatch(d, kCode, {}, 96, 0, 1s)), Kind::stopped);
}

TEST(NativeDispatcher, FourTwoMebibyteRequestsFillTheByteBudgetUntilOneIsReleased) {
  // Four holds, then one answer for the request that gets in once bytes are free. The refused
  // request in the middle takes no step.
  std::vector<FakeStep> steps = holds(4);
  steps.push_back(reply_with({1}));
  auto opened = open_with(std::move(steps));
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  // A request is charged for its input and its reply room together, so four of the largest size
  // use up the budget.
  const std::vector<std::uint8_t> mebibyte(kMostInputBytes, 0x5A);
  std::vector<std::future<Dispatch>> running;
  // The three long requests are in before the short one starts its clock, so the budget is full
  // when it is checked however slowly the inputs arrive.
  for (int i = 0; i < 3; ++i)
    running.push_back(dispatch_async(d, mebibyte, kMostReplyBytes, 0, 30s));
  wait_for_inputs(*opened->device, 3);
  // Inserted at the front so that running.front() is the short request and the loop at the end can
  // start at 1, although the device saw it as the fourth input.
  running.insert(running.begin(), dispatch_async(d, mebibyte, kMostReplyBytes, 0, 1s));
  wait_for_inputs(*opened->device, 4);
  // One reply byte is enough to be refused here. Just 4 of the 64 slots are in use, so it is the
  // byte budget that refuses it.
  EXPECT_EQ(kind_of(native_dispatch(d, kCode, {}, 1, 0, 1s)), Kind::limit);

  // The short one times out, is cancelled and given back: its bytes are free again.
  EXPECT_EQ(kind_of(running.front().get()), Kind::deadline);
  auto fifth = native_dispatch(d, kCode, {}, 1, 0, 5s);
  ASSERT_TRUE(fifth.ok());
  // The first three inputs are the long requests, all of one size, so index 1 holds a full input
  // whatever order the threads ran in.
  EXPECT_EQ(opened->device->inputs()[1].size(), mebibyte.size());
  // Cancels the long requests; without this the futures below would run to their 30 s time-outs.
  stop_native_dispatcher(d);
  for (std::size_t i = 1; i < running.size(); ++i) {
    EXPECT_EQ(kind_of(running[i].get()), Kind::deadline);
  }
}

TEST(NativeDispatcher, ARequestNeverGivenBackPoisonsAndKeepsItsCapacity) {
  // The middle step ignores the cancel. The later call that is refused takes no step, so the last
  // answer goes to the final call.
  auto opened = open_with({reply_with({1}), HoldStep{0, false}, reply_with({2})});
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  // Before: a request leaving 63 slots free is admitted.
  EXPECT_TRUE(native_dispatch(d, kCode, {}, 8, 63, 5s).ok());
  EXPECT_FALSE(read_native_epoch_ended(d));

  // The call returns although the device still holds the request. That is what sets poisoned
  // without stopped.
  auto stuck = native_dispatch(d, kCode, {}, 8, 0, 50ms);
  EXPECT_EQ(kind_of(stuck), Kind::deadline);
  EXPECT_EQ(stuck.error().to_io_error().kind, IoErrorKind::timed_out);
  EXPECT_EQ(stuck.error().to_io_error().text, "native dispatcher deadline");
  EXPECT_TRUE(read_native_dispatcher_poisoned(d));
  EXPECT_FALSE(read_native_dispatcher_stopped(d));
  EXPECT_TRUE(read_native_epoch_ended(d));  // a poisoned epoch ends the host's run

  // After: the abandoned request holds one unit for good.
  EXPECT_EQ(kind_of(native_dispatch(d, kCode, {}, 8, 63, 5s)), Kind::limit);
  // With one slot lost and one taken by this call, 64 - 2 = 62 stay free, so 62 passes where 63
  // did not. It also shows that a poisoned dispatcher still admits and completes requests.
  EXPECT_TRUE(native_dispatch(d, kCode, {}, 8, 62, 5s).ok());
}

// A device that never gives a request back, even when it is cancelled: the caller gets its
// deadline once the time-out and the cancellation grace have passed, never later.
TEST(NativeDispatcher, AnAbandonedRequestComesBackWithinItsTimeOutAndTheGrace) {
  auto opened = open_with({HoldStep{0, false}});
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  constexpr auto kTimeOut = 100ms;
  // Runs on another thread so that the test can put a bound on the wait instead of blocking in the
  // call itself.
  auto stuck = dispatch_async(d, {}, 8, 0, kTimeOut);
  // The bound a dispatcher that kept waiting would miss; the margin is for a slow machine.
  ASSERT_EQ(stuck.wait_for(kTimeOut + kCancellationGrace + 3s), std::future_status::ready);
  EXPECT_EQ(kind_of(stuck.get()), Kind::deadline);
  EXPECT_TRUE(read_native_dispatcher_poisoned(d));
  // One input in the record: the request was not sent again after its time-out.
  EXPECT_EQ(opened->device->inputs().size(), 1u);
}

TEST(NativeDispatcher, ADrainThatRunsOutOfTimeReportsTheRequestAndPoisons) {
  auto opened = open_with({HoldStep{0, false}});
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  // Its own deadline lies well beyond the drain's, so the drain gives up on it first.
  auto stuck = dispatch_async(d, {}, 8, 0, 1s);
  // The drain must find the request in flight; called earlier, it could find nothing to report and
  // the list would be empty.
  wait_for_inputs(*opened->device, 1);
  auto left = drain_native_dispatcher(d, 100ms);
  ASSERT_EQ(left.size(), 1u);
  // Slots are numbered from 1: the first request of a new dispatcher is reported as slot 1.
  EXPECT_EQ(left[0].slot, 1u);
  EXPECT_EQ(left[0].error.kind, IoErrorKind::timed_out);
  EXPECT_EQ(left[0].error.text, "native request not drained");
  EXPECT_TRUE(read_native_dispatcher_poisoned(d));
  // The waiting caller still gets a deadline of its own; the drain's error goes to whoever called
  // the drain.
  EXPECT_EQ(kind_of(stuck.get()), Kind::deadline);
}

TEST(NativeDispatcher, DeviceRemovedIsHandedOnAndPoisons) {
  // The first answer fails as removed and the second as access denied. The device's status reaches
  // the caller as a Windows error in both cases, and the second shows that a poisoned dispatcher
  // still passes requests on and reports their own errors.
  auto opened = open_with({testing::status_answer(0, platform::ntstatus::kDeviceRemoved),
                           testing::status_answer(0, platform::ntstatus::kAccessDenied)});
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  auto denied_first = native_dispatch(d, kCode, {}, 8, 0, 5s);
  ASSERT_FALSE(denied_first.ok());
  EXPECT_EQ(denied_first.error().io.windows_error, platform::device_error::kDeviceRemoved);
  EXPECT_TRUE(read_native_dispatcher_poisoned(d));
  auto denied = native_dispatch(d, kCode, {}, 8, 0, 5s);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().io.windows_error, platform::device_error::kAccessDenied);
}

// The device going away under an idle connection ends its epoch with no request made: the
// handle's removal notification poisons it at the route host's next look, as a request failing
// as removed would.
TEST(NativeDispatcher, ADeviceGoneUnderAnIdleConnectionPoisonsIt) {
  auto opened = open_with({});
  ASSERT_TRUE(opened);
  auto& d = *opened->native->dispatcher();
  EXPECT_FALSE(read_native_epoch_ended(d));
  // Takes the fake device away while the native side still holds its open handle. No request has
  // been sent, so no failed reply can be the cause of what follows.
  opened->device.reset();
  // The route host looks every 250 ms; so does this, within a generous bound.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!read_native_epoch_ended(d) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(250ms);
  }
  // Fails if the loop ran to its 10 s limit without seeing the epoch end.
  EXPECT_TRUE(read_native_epoch_ended(d));
  EXPECT_TRUE(read_native_dispatcher_poisoned(d));
  EXPECT_FALSE(read_native_dispatcher_stopped(d));
}

TEST(NativeDispatcher, RequestIdsCountFromOneAndEndWithTheDispatcher) {
  auto opened = open_with({});
  ASSERT_TRUE(opened);
  auto& native = *opened->native;
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    auto id = next_native_request_id(native);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, expected);
  }
  // The counter holds the last id given out, so storing the maximum less 1 makes the next id the
  // maximum itself, the last one there is.
  native.request_ids().store(std::numeric_limits<std::uint64_t>::max() - 1);
  auto last = next_native_request_id(native);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, std::numeric_limits<std::uint64_t>::max());
  // Past the maximum the counter must not wrap, or ids would be used twice. The call fails and
  // stops the dispatcher, and asking again fails in the same way.
  auto exhausted = next_native_request_id(native);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error(), native_redemption_error());
  EXPECT_TRUE(read_native_dispatcher_stopped(*native.dispatcher()));
  EXPECT_EQ(next_native_request_id(native).error().text,
            "native redemption unavailable/stale/invalid");
}

TEST(NativeDispatcher, TheStartRetriesSeeBusyThenNotReadyThenTheDevice) {
  test::TemporaryMachine root;
  // The retry script holds three steps: a refused opening, an opening that works and an answer of
  // not ready. With the two added below that makes the 5 steps counted at the end.
  std::vector<FakeStep> steps = testing::start_retry_steps(kCode);
  steps.push_back(OpenStep{0});
  steps.push_back(reply_with({0x42}));
  auto device = FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  ASSERT_TRUE(device.ok());

  auto busy = open_gen2_device();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().windows_error, platform::device_error::kSharingViolation);

  {
    // The inner scope ends this handle's life. The device is exclusive, so the retry after the
    // block would be refused as a sharing violation if the handle were still open.
    auto opened = open_gen2_device();
    ASSERT_TRUE(opened.ok());
    // The device is exclusive: a second opener is refused while this one holds it.
    auto second = open_gen2_device();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().windows_error, platform::device_error::kSharingViolation);
    auto not_ready = native_dispatch(*(*opened)->dispatcher(), kCode, {}, 96, 0, 5s);
    ASSERT_FALSE(not_ready.ok());
    EXPECT_EQ(not_ready.error().io.windows_error, platform::device_error::kNotReady);
  }

  auto retried = open_gen2_device();
  ASSERT_TRUE(retried.ok());
  auto reply = native_dispatch(*(*retried)->dispatcher(), kCode, {}, 96, 0, 5s);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, std::vector<std::uint8_t>{0x42});
  EXPECT_TRUE((*device)->deviations().empty());
  // The refused second opener took no step of the script, otherwise this count would be higher.
  EXPECT_EQ((*device)->steps_taken(), 5u);
}

TEST(NativeDispatcher, OpeningWithoutADeviceFailsWithFileNotFound) {
  // A temporary machine on which no fake device was started, so there is nothing for the opening
  // to find.
  test::TemporaryMachine root;
  auto opened = open_gen2_device();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().windows_error, platform::device_error::kFileNotFound);
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
