#include "v1_gen2_tcp/endpoint_lifetime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/fixtures/loopback_tcp.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_gen2_tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

Instant now() { return std::chrono::steady_clock::now(); }

// Runs `io` until the peer's read ends; how it ended.
boost::system::error_code read_end(asio::io_context& io, tcp::socket& peer) {
  boost::system::error_code out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<char> buffer(64);
    for (;;) {
      boost::system::error_code ec;
      co_await peer.async_read_some(asio::buffer(buffer),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        out = ec;
        co_return;
      }
    }
  }, asio::detached);
  io.run();
  io.restart();
  return out;
}

TEST(EndpointLifetime, AttachKeepsTheFirstSignalAndJudgesAfterStoring) {
  asio::io_context io;
  auto sockets = testing::loopback_tcp_pair(io);
  auto lifetime = open_endpoint_lifetime(io.get_executor(), sockets.second, now() + 1h);
  ASSERT_TRUE(lifetime.ok());
  base::StopFlag::Sender first(false);
  base::StopFlag::Sender second(false);
  EXPECT_TRUE(attach_socket_lifetime(**lifetime, first.subscribe()).ok());
  EXPECT_TRUE(attach_socket_lifetime(**lifetime, second.subscribe()).ok());
  second.send(true);  // ignored: the first one stays
  EXPECT_TRUE(attach_socket_lifetime(**lifetime, second.subscribe()).ok());
  first.send(true);
  EXPECT_EQ(attach_socket_lifetime(**lifetime, second.subscribe()).error().message,
            "socket lifetime stopped");

  auto expired = open_endpoint_lifetime(io.get_executor(), sockets.first, now());
  ASSERT_TRUE(expired.ok());
  base::StopFlag::Sender native(false);
  EXPECT_EQ(attach_native_lifetime(**expired, native.subscribe()).error().message,
            "native lifetime stopped");
  std::lock_guard lock((*expired)->cell()->mutex);
  EXPECT_TRUE((*expired)->cell()->state.native_side.has_value());
}

TEST(EndpointLifetime, ExtendsOnlyForwardWhileLive) {
  asio::io_context io;
  auto sockets = testing::loopback_tcp_pair(io);
  const auto deadline = now() + 1h;
  auto lifetime = open_endpoint_lifetime(io.get_executor(), sockets.second, deadline);
  ASSERT_TRUE(lifetime.ok());
  EXPECT_TRUE(extend_endpoint_lifetime(**lifetime, deadline).ok());
  EXPECT_EQ(extend_endpoint_lifetime(**lifetime, deadline - 1ms).error().message,
            "socket lifetime stopped/expired");
  EXPECT_TRUE(extend_endpoint_lifetime(**lifetime, deadline + 1s).ok());
  end_endpoint_lifetime(**lifetime);
  EXPECT_EQ(extend_endpoint_lifetime(**lifetime, deadline + 2s).error().message,
            "socket lifetime stopped/expired");
}

TEST(EndpointLifetime, TheWatchdogShutsTheSocketDownWhenTheLifetimeEnds) {
  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<EndpointLifetime>&, base::StopFlag::Sender&)> end;
    bool marks_stopped;
    std::chrono::milliseconds life = 1h;
  };
  const std::vector<Case> cases = {
      {"deadline passed", [](auto&, auto&) {}, true, 30ms},
      {"side signal raised",
       [](auto&, base::StopFlag::Sender& signal) { signal.send(true); }, true},
      {"side signal's sender gone",
       [](auto&, base::StopFlag::Sender& signal) { signal.release(); }, true},
      {"ended", [](auto& lifetime, auto&) { end_endpoint_lifetime(*lifetime); }, true},
      // Letting go shuts the socket down but leaves the cell as it was.
      {"holder let go", [](auto& lifetime, auto&) { lifetime.reset(); }, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto sockets = testing::loopback_tcp_pair(io);
    auto opened = open_endpoint_lifetime(io.get_executor(), sockets.second, now() + c.life);
    ASSERT_TRUE(opened.ok()) << c.name;
    auto lifetime = std::move(opened).value();
    auto cell = lifetime->cell();
    base::StopFlag::Sender signal(false);
    ASSERT_TRUE(attach_socket_lifetime(*lifetime, signal.subscribe()).ok());
    asio::post(io, [&] { c.end(lifetime, signal); });
    EXPECT_EQ(read_end(io, sockets.first), asio::error::eof) << c.name;
    // The watchdog ended with the lifetime: its owner holds no task of it any more.
    if (lifetime) {
      EXPECT_EQ(lifetime->watchdog().size(), 0u) << c.name;
    }
    std::lock_guard lock(cell->mutex);
    EXPECT_EQ(cell->state.stopped, c.marks_stopped) << c.name;
  }
}

// A lifetime of an hour over the accepted end of a loopback pair; none when it did not open.
struct OpenLifetime {
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> sockets = testing::loopback_tcp_pair(io);
  std::shared_ptr<EndpointLifetime> lifetime =
      open_endpoint_lifetime(io.get_executor(), sockets.second, now() + 1h).value_or(nullptr);
};

// What the watchdog is woken by but must outlive: a side's change that is no stop, a renewal,
// and a side attached while it waits. Each leaves it waiting and the socket open.
TEST(EndpointLifetime, TheWatchdogOutlivesChangesThatLeaveTheLifetimeLive) {
  OpenLifetime rig;
  ASSERT_TRUE(rig.lifetime);
  base::StopFlag::Sender socket_side(false);
  base::StopFlag::Sender native_side(false);
  ASSERT_TRUE(attach_socket_lifetime(*rig.lifetime, socket_side.subscribe()).ok());
  rig.io.poll();
  socket_side.send(false);
  rig.io.poll();
  ASSERT_TRUE(extend_endpoint_lifetime(*rig.lifetime, now() + 2h).ok());
  rig.io.poll();
  ASSERT_TRUE(attach_native_lifetime(*rig.lifetime, native_side.subscribe()).ok());
  rig.io.poll();
  EXPECT_EQ(rig.lifetime->watchdog().size(), 1u);
  {
    std::lock_guard lock(rig.lifetime->cell()->mutex);
    EXPECT_FALSE(rig.lifetime->cell()->state.stopped);
  }
  // The side attached while it waited is watched: its stop ends the lifetime.
  native_side.send(true);
  EXPECT_EQ(read_end(rig.io, rig.sockets.first), asio::error::eof);
  EXPECT_EQ(rig.lifetime->watchdog().size(), 0u);
  std::lock_guard lock(rig.lifetime->cell()->mutex);
  EXPECT_TRUE(rig.lifetime->cell()->state.stopped);
}

// Whoever ends a lifetime awaits its watchdog: the wait returns once the watchdog has shut the
// socket down, and a lifetime still running keeps it waiting.
TEST(EndpointLifetime, TheWatchdogsEndIsAwaitedAfterTheLifetimeEnds) {
  OpenLifetime rig;
  ASSERT_TRUE(rig.lifetime);
  bool ended = false;
  asio::co_spawn(asio::make_strand(rig.io), [&]() -> asio::awaitable<void> {
    co_await rig.lifetime->watchdog_ended();
    ended = true;
  }, asio::detached);
  rig.io.poll();
  EXPECT_FALSE(ended);
  EXPECT_EQ(rig.lifetime->watchdog().size(), 1u);
  end_endpoint_lifetime(*rig.lifetime);
  EXPECT_EQ(read_end(rig.io, rig.sockets.first), asio::error::eof);
  EXPECT_TRUE(ended);
  EXPECT_EQ(rig.lifetime->watchdog().size(), 0u);
}

// Session parts over a socket pair, without a driver behind them.
struct SessionRig {
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> accepted = testing::loopback_tcp_pair(io);
  std::pair<tcp::socket, tcp::socket> prepared = testing::loopback_tcp_pair(io);
  NativeSessionParts parts;

  SessionRig() {
    parts.cell = std::make_shared<SessionCell>();
    parts.cell->state.session_deadline = now() + 5s;
    parts.cell->state.native_deadline = now() + 8s;
    parts.accepted = *platform::duplicate_socket({accepted.second.native_handle()});
    parts.prepared = *platform::duplicate_socket({prepared.second.native_handle()});
    parts.stop = std::make_shared<base::StopFlag::Sender>(false);
    parts.change = std::make_shared<base::Broadcast<std::uint64_t>::Sender>(0);
  }
};

TEST(NativeSession, ACommitMustExtendAndHappensOnce) {
  SessionRig rig;
  ASSERT_TRUE(begin_native_renewal(rig.parts).ok());
  EXPECT_EQ(begin_native_renewal(rig.parts).error().message, "native renewal stopped/busy");
  auto renewal = grant_native_renewal(rig.parts, {}, now() + 8s, 2);
  ASSERT_TRUE(renewal.ok());
  Instant session_deadline;
  {
    std::lock_guard lock(rig.parts.cell->mutex);
    session_deadline = rig.parts.cell->state.session_deadline;
  }
  EXPECT_EQ(commit_native_renewal(*renewal, session_deadline).error().message,
            "native commit stale");
  auto committed = commit_native_renewal(*renewal, session_deadline + 1s);
  ASSERT_TRUE(committed.ok());
  EXPECT_EQ(*committed, session_deadline + 1s);
  EXPECT_EQ(commit_native_renewal(*renewal, session_deadline + 2s).error().message,
            "native renewal consumed");
  std::lock_guard lock(rig.parts.cell->mutex);
  EXPECT_FALSE(rig.parts.cell->state.stopped);
  EXPECT_EQ(rig.parts.cell->state.identity, 2u);
}

TEST(NativeSession, ReleasingAnArmedRenewalEndsTheConnection) {
  SessionRig rig;
  ASSERT_TRUE(begin_native_renewal(rig.parts).ok());
  {
    auto renewal = grant_native_renewal(rig.parts, {}, now() + 8s, 2);
    ASSERT_TRUE(renewal.ok());
  }
  EXPECT_EQ(read_end(rig.io, rig.accepted.first), asio::error::eof);
  EXPECT_EQ(read_end(rig.io, rig.prepared.first), asio::error::eof);
  EXPECT_TRUE(base::stop_seen(rig.parts.stop->subscribe()));
}

TEST(NativeSession, CappingToAPastDeadlineChangesNothing) {
  SessionRig rig;
  Instant before;
  {
    std::lock_guard lock(rig.parts.cell->mutex);
    before = rig.parts.cell->state.session_deadline;
  }
  EXPECT_EQ(cap_session_deadline(rig.parts, now() - 1ms).error().message,
            "native lifetime expired");
  EXPECT_TRUE(cap_session_deadline(rig.parts, before - 1s).ok());
  std::lock_guard lock(rig.parts.cell->mutex);
  EXPECT_EQ(rig.parts.cell->state.session_deadline, before - 1s);
}

TEST(NativeSession, AStopRaisedBeforeOpeningClosesBothSockets) {
  SessionRig rig;
  base::StopFlag::Sender caller(true);
  auto opened = open_native_session(rig.io.get_executor(), [](std::function<void()>) { return false; },
                                    rig.accepted.second, rig.prepared.second, {},
                                    caller.subscribe());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "EPB session stopped");
  EXPECT_FALSE(rig.accepted.second.is_open());
  EXPECT_FALSE(rig.prepared.second.is_open());
}

}  // namespace
}  // namespace quorvan::v1_gen2_tcp
