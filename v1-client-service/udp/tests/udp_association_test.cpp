#include "v1_client_service/udp_association.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "support/udp_captures.hpp"
#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using test_support::good_capture;

const UdpInstant kT0 = UdpInstant{} + 1000s;

struct Associations : ::testing::Test {
  UdpAssociationManager manager;
  Gen2Scope scope{1};
  UdpRelayExitContext exit{"exit-a", "127.0.0.1:1", nullptr};

  base::Result<UdpFlowPlacement> associate(const UdpCapture& capture, UdpInstant now,
                                           std::uint16_t group = 1) {
    return manager.associate_udp_capture(capture, group, test_support::exit_tag_of(), exit, scope,
                                         now);
  }
  static UdpRelayReply reply_for(std::uint64_t id, std::uint8_t last_octet = 34) {
    return {id, id, api_types::SocketAddress::ipv4({93, 184, 216, last_octet}, 27015)};
  }
  std::optional<UdpCapture> find(std::uint64_t id, UdpInstant now) {
    return manager.find_reply_association(reply_for(id), 1, test_support::exit_tag_of(),
                                          test_support::route_identity_of(1), now);
  }
};

TEST_F(Associations, SessionGroupsRunOutAfter65535) {
  for (std::uint32_t expected = 1; expected <= 0xFFFF; ++expected) {
    auto group = manager.next_udp_session_group();
    ASSERT_TRUE(group.ok());
    ASSERT_EQ(*group, expected);
  }
  for (int i = 0; i < 2; ++i) {
    auto after = manager.next_udp_session_group();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, "UDP session group history exhausted");
  }
}

TEST_F(Associations, RefusalsInOrderWithTheirEvent) {
  struct Case {
    const char* name;
    std::function<void(UdpCapture&, UdpAssociationManager&)> change;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"not relayable",
       [](UdpCapture& c, auto&) { c.native_record = test_support::native_udp_record(1); },
       "UDP association refused: InvalidOwner"},
      {"closed manager", [](UdpCapture&, UdpAssociationManager& m) { m.close(); },
       "UDP association refused: Stopped"},
      {"unusable", [](UdpCapture& c, auto&) { c.flow.generation = 9; },
       "UDP association refused: InvalidOwner"},
      {"other exit tag", [](UdpCapture& c, auto&) { c.exit_tag = test_support::exit_tag_of(1); },
       "UDP association refused: ChangedExitOrEndpoint"},
  };
  for (const auto& c : cases) {
    UdpAssociationManager fresh;
    Gen2Scope events{2};
    auto capture = good_capture(kT0);
    c.change(capture, fresh);
    auto placed = fresh.associate_udp_capture(capture, 1, test_support::exit_tag_of(), exit,
                                              events, kT0);
    ASSERT_FALSE(placed.ok()) << c.name;
    EXPECT_EQ(placed.error().message, c.expect) << c.name;
    EXPECT_EQ(events.events.count("relay_association_refused"), 1u) << c.name;
    EXPECT_EQ(fresh.association_count(), 0u);
  }
}

TEST_F(Associations, EachGameSocketKeepsOneGroupAndAnotherSocketGetsItsOwnAssociation) {
  auto first = associate(good_capture(kT0), kT0);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->flow_id, 1u);
  EXPECT_EQ(scope.events.count("relay_association"), 1u);
  auto other_group = associate(good_capture(kT0), kT0, 2);
  ASSERT_FALSE(other_group.ok());
  EXPECT_EQ(other_group.error().message, "UDP association refused: ChangedExitOrEndpoint");
  // A second socket of the identity, from its first datagram and while the first socket's
  // association is live (a game that restarts, or opens another socket, to the same remote):
  // its own association, and each socket's replies find that socket's capture.
  auto second_socket = good_capture(kT0);
  second_socket.local_port = 50001;
  second_socket.flow.key_a += 1;
  auto second = associate(second_socket, kT0 + 1s);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->flow_id, 2u);
  EXPECT_EQ(manager.association_count(), 2u);
  auto first_reply = find(1, kT0 + 2s);
  auto second_reply = find(2, kT0 + 2s);
  ASSERT_TRUE(first_reply && second_reply);
  EXPECT_EQ(first_reply->local_port, 50000);
  EXPECT_EQ(second_reply->local_port, 50001);
  // The second socket keeps its own group too.
  auto second_moved = associate(second_socket, kT0 + 2s, 2);
  ASSERT_FALSE(second_moved.ok());
  EXPECT_EQ(second_moved.error().message, "UDP association refused: ChangedExitOrEndpoint");
  // Another remote endpoint of the first socket joins that socket's association.
  auto other_remote = good_capture(kT0);
  other_remote.remote_address[3] = 35;
  auto joined = associate(other_remote, kT0 + 2s);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->flow_id, 1u);
  EXPECT_EQ(manager.association_count(), 2u);
}

TEST_F(Associations, AtMostSixtyFourIdentities) {
  for (std::uint8_t i = 1; i <= 64; ++i) {
    auto capture = good_capture(kT0);
    capture.route_identity = test_support::route_identity_of(i);
    ASSERT_TRUE(associate(capture, kT0).ok()) << int(i);
  }
  auto extra = good_capture(kT0);
  extra.route_identity = test_support::route_identity_of(65);
  auto refused = associate(extra, kT0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "UDP association refused: Stopped");
  EXPECT_TRUE(associate(good_capture(kT0), kT0 + 1s).ok());
}

TEST_F(Associations, StoppedSetOverflowEndsAdmission) {
  ASSERT_TRUE(associate(good_capture(kT0), kT0).ok());
  for (std::uint8_t i = 100; i < 164; ++i) {
    EXPECT_TRUE(manager.stop_udp_route_identity(test_support::route_identity_of(i)).empty());
  }
  EXPECT_FALSE(manager.stopped_overflow());
  EXPECT_TRUE(manager.stop_udp_route_identity(test_support::route_identity_of(200)).empty());
  EXPECT_TRUE(manager.stopped_overflow());
  auto fresh = good_capture(kT0);
  fresh.route_identity = test_support::route_identity_of(2);
  auto refused = associate(fresh, kT0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "UDP association refused: Stopped");
  // An admitted identity is still recorded and its associations removed.
  auto removed = manager.stop_udp_route_identity(test_support::route_identity_of(1));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, 1u);
  EXPECT_FALSE(associate(good_capture(kT0), kT0).ok());
}

TEST_F(Associations, APeerChangesHandsOnlyWhenIdle) {
  ASSERT_TRUE(associate(good_capture(kT0), kT0).ok());
  auto rebound = good_capture(kT0);
  rebound.flow.word_a = 5;  // same flow key half, another binding
  rebound.capture_bound = kT0 + 200s;
  rebound.validity_deadline = rebound.capture_bound;
  auto early = associate(rebound, kT0 + 61s);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "UDP association refused: ChangedPeerOwner");
  auto taken = associate(rebound, kT0 + 62s);
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_EQ(taken->flow_id, 2u);
  // A newer flow (greater first key half) takes an open peer over; an older one may not.
  auto newer = good_capture(kT0);
  newer.flow.key_a = 30;
  newer.capture_bound = newer.validity_deadline = kT0 + 200s;
  auto by_newer = associate(newer, kT0 + 63s);
  ASSERT_TRUE(by_newer.ok()) << by_newer.error().message;
  EXPECT_EQ(by_newer->flow_id, 3u);
  auto older = newer;
  older.flow.key_a = 25;
  auto by_older = associate(older, kT0 + 64s);
  ASSERT_FALSE(by_older.ok());
  EXPECT_EQ(by_older.error().message, "UDP association refused: ChangedPeerOwner");
}

TEST_F(Associations, RepliesFindTheirCaptureWhileThePeerIsLive) {
  auto placed = associate(good_capture(kT0), kT0);
  ASSERT_TRUE(placed.ok());
  auto found = find(placed->flow_id, kT0 + 29s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->remote_port, 27015);
  EXPECT_FALSE(find(placed->flow_id, kT0 + 30s));
  // Mismatched ids, groups, tags and identities find nothing.
  const auto tag = test_support::exit_tag_of();
  const auto identity = test_support::route_identity_of(1);
  auto twice = reply_for(1);
  twice.association_id_again = 2;
  EXPECT_FALSE(manager.find_reply_association(twice, 1, tag, identity, kT0));
  EXPECT_FALSE(manager.find_reply_association(reply_for(1), 2, tag, identity, kT0));
  EXPECT_FALSE(manager.find_reply_association(reply_for(1), 1, test_support::exit_tag_of(2),
                                              identity, kT0));
  EXPECT_FALSE(manager.find_reply_association(reply_for(1), 1, tag,
                                              test_support::route_identity_of(2), kT0));
  EXPECT_FALSE(manager.find_reply_association(reply_for(1, 99), 1, tag, identity, kT0));
  manager.close();
  EXPECT_FALSE(find(placed->flow_id, kT0));
}

TEST_F(Associations, IdleAssociationsExpireAtSixtySeconds) {
  ASSERT_TRUE(associate(good_capture(kT0), kT0).ok());
  EXPECT_TRUE(manager.expire_idle_udp_associations(kT0 + 59s).empty());
  auto removed = manager.expire_idle_udp_associations(kT0 + 60s);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].exit.exit_id, "exit-a");
  EXPECT_EQ(manager.association_count(), 0u);
}

// An expired association's relay flow is removed even when its session's command queue is full
// at that moment: the removal waits for room instead of being dropped.
TEST_F(Associations, AnExpiredFlowIsRemovedOnASessionWhoseQueueIsFull) {
  ASSERT_TRUE(associate(good_capture(kT0), kT0).ok());
  auto removed = manager.expire_idle_udp_associations(kT0 + 60s);
  ASSERT_EQ(removed.size(), 1u);
  const auto flow = removed[0].id;
  auto other_exit = removed[0];
  other_exit.exit_tag[0] ^= 1;  // a session the worker no longer has
  removed.push_back(other_exit);

  boost::asio::io_context io;
  auto queue = std::make_shared<v1_data_plane::SessionQueue>(io.get_executor());
  const v1_data_plane::RelaySessionHandle handle(
      queue, {}, nullptr, std::make_shared<v1_data_plane::SessionSenders>());
  std::size_t queued = 0;
  while (handle.try_set_optimize_requested(true)) ++queued;
  ASSERT_GT(queued, 0u);

  bool released = false;
  boost::asio::co_spawn(
      io,
      release_removed_associations(
          std::move(removed),
          [&](const UdpExitTag& tag) -> const v1_data_plane::RelaySessionHandle* {
            return tag == test_support::exit_tag_of() ? &handle : nullptr;
          }),
      [&](std::exception_ptr) { released = true; });
  io.poll();
  EXPECT_FALSE(released);  // waiting for room
  std::vector<v1_data_plane::SessionCommand> taken;
  auto take = [&] {
    return queue->channel->try_receive(
        [&](boost::system::error_code, v1_data_plane::SessionCommand command) {
          taken.push_back(std::move(command));
        });
  };
  ASSERT_TRUE(take());
  io.poll();
  EXPECT_TRUE(released);
  while (take()) {
  }
  ASSERT_EQ(taken.size(), queued + 1);
  const auto* abort = std::get_if<v1_data_plane::AbortFlow>(&taken.back());
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->flow_id, flow);
}

TEST_F(Associations, FlowTableRefusalsNameTheirKind) {
  EXPECT_EQ(udp_association_refusal_text(UdpAssociationErrorKind::Association,
                                         UdpFlowRefusal::TooManyRemotes),
            "UDP association refused: Association(TooManyRemotes)");
}

}  // namespace
}  // namespace quorvan::v1_client_service
