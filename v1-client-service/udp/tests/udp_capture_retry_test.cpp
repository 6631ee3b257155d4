#include "v1_client_service/udp_capture_retry.hpp"

#include <gtest/gtest.h>

#include "support/udp_captures.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

const UdpInstant kT0 = UdpInstant{} + 1000s;

ServiceError read_error(NativeUdpReadError kind) {
  return ServiceError::of(TextError("capture read failed"),
                          ServiceError::of(NativeUdpReadFailure(kind)));
}

TEST(CaptureReadGate, LiveRefusalsRetryForFiveSeconds) {
  UdpReadRetryState state;
  const auto refused = read_error(NativeUdpReadError::LiveReadRefused);
  auto first = gate_capture_read(state, kT0, &refused);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kT0 + 100ms);
  EXPECT_TRUE(gate_capture_read(state, kT0 + 4900ms, &refused));
  EXPECT_FALSE(gate_capture_read(state, kT0 + 5000ms, &refused));
  ASSERT_TRUE(state.first_refusal);
  EXPECT_EQ(*state.first_refusal, kT0) << "a passed-on refusal leaves the run as it was";
}

TEST(CaptureReadGate, ASuccessClosesTheRunOtherErrorsDoNot) {
  UdpReadRetryState state;
  const auto refused = read_error(NativeUdpReadError::LiveReadRefused);
  ASSERT_TRUE(gate_capture_read(state, kT0, &refused));
  for (const auto& other : {read_error(NativeUdpReadError::GrantExpired),
                            read_error(NativeUdpReadError::Transport),
                            ServiceError::message("device gone")}) {
    EXPECT_FALSE(gate_capture_read(state, kT0 + 1s, &other));
    ASSERT_TRUE(state.first_refusal);
    EXPECT_EQ(*state.first_refusal, kT0);
  }
  EXPECT_FALSE(gate_capture_read(state, kT0 + 6s, nullptr));
  EXPECT_FALSE(state.first_refusal);
  // A new run starts at the next refusal.
  EXPECT_TRUE(gate_capture_read(state, kT0 + 7s, &refused));
  EXPECT_EQ(*state.first_refusal, kT0 + 7s);
}

TEST(PendingExpiry, DropsExpiredItemsKeepsOrderAndRemovesEmptyQueues) {
  Gen2Scope scope{1};
  PendingQueues queues;
  auto item = [](UdpInstant bound, std::size_t bytes, bool native) {
    auto capture = test_support::good_capture(kT0);
    capture.capture_bound = bound;
    if (!native) capture.native_record.reset();
    return PendingDatagram{capture, std::vector<std::uint8_t>(bytes, 1)};
  };
  auto& mixed = queues[PendingQueueKey{1}];
  mixed.items = {item(kT0 + 1s, 10, true), item(kT0, 20, true), item(kT0 + 2s, 30, true),
                 item(kT0 + 5s, 40, false)};
  mixed.bytes = 100;
  auto& stale = queues[PendingQueueKey{2}];
  stale.items = {item(kT0 - 1s, 5, true), item(kT0, 6, true)};
  stale.bytes = 11;

  expire_pending_datagrams(queues, scope, kT0);
  ASSERT_EQ(queues.size(), 1u);
  const auto& left = queues.at(PendingQueueKey{1});
  ASSERT_EQ(left.items.size(), 2u);
  EXPECT_EQ(left.items.front().payload.size(), 10u);
  EXPECT_EQ(left.items.back().payload.size(), 30u);
  EXPECT_EQ(left.bytes, 40u);
  // Three expired items had a native record; the record-less one went without an event.
  EXPECT_EQ(scope.events.count("pending_expired_drop"), 3u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
