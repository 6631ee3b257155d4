// The development route's authority guards each blocking step of a run: the revocation (the
// authority revoked, or the route's stop raised or its owner gone) is looked at before the
// step's result on every wake-up, so it wins over a step that has already ended. The armed
// route's own wait takes its ready branches from a random start.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/run_coroutine.hpp"
#include "v1_route_authority.hpp"

extern char** environ;

namespace quorvan::v1_client_service {
namespace {

enum class Stop { standing, raised, owner_gone };

TEST(V1RouteAuthorityWaits, ARevocationWinsOverAStepThatHasAlreadyEnded) {
  struct Case {
    const char* name;
    bool revoked;
    Stop stop;
    bool expect_revoked;
  };
  const Case cases[] = {
      {"authority standing", false, Stop::standing, false},
      {"authority revoked", true, Stop::standing, true},
      {"stop raised", false, Stop::raised, true},
      {"stop's owner gone", false, Stop::owner_gone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V1RouteAuthority authority;
    if (c.revoked) revoke_route_authority(authority);
    auto owner = std::make_unique<base::StopFlag::Sender>(false);
    const auto stop = owner->subscribe();
    if (c.stop == Stop::raised) owner->send(true);
    if (c.stop == Stop::owner_gone) owner.reset();
    // The test of revocation at this moment answers without waiting.
    EXPECT_EQ(check_route_authority(authority, stop).ok(), !c.expect_revoked);

    int runs = 0;
    // The step has ended before the wait first looks.
    const BlockingSpawner at_once = [&runs](std::function<void()> job) {
      ++runs;
      job();
      return true;
    };
    auto outcome = quorvan::testing::run_coroutine(
        await_under_authority<int>(at_once, [] { return 42; }, authority, stop));
    EXPECT_EQ(runs, 1);
    if (c.expect_revoked) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, kRouteAuthorityRevoked);
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome.value(), std::optional<int>(42));
    }
  }
}

TEST(V1RouteAuthorityWaits, AStepThePoolRefusesEndsWithoutAResult) {
  V1RouteAuthority authority;
  base::StopFlag::Sender owner(false);
  const BlockingSpawner refusing = [](std::function<void()>) { return false; };
  auto outcome = quorvan::testing::run_coroutine(
      await_under_authority<int>(refusing, [] { return 42; }, authority, owner.subscribe()));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome.value().has_value());
}

// The armed route's sources, none ready until `ready` makes one so; nothing the wait looks at is
// taken by the test, so a ready branch stays ready for every wake-up.
struct AuthoritySources {
  boost::asio::io_context io;
  base::StopFlag::Sender owner{false};
  base::StopFlag::Receiver stop = owner.subscribe();
  V1AuthorityEvents events{std::make_shared<base::Waker>()};
  base::BoundedQueue<std::vector<std::uint8_t>>::Sender records;
  base::BoundedQueue<v1_data_plane::ReceivedDatagram>::Sender replies;

  AuthoritySources() : records(make_records()), replies(make_replies()) {
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    events.lease_due = events.process_due = events.health_due = events.flows_due =
        events.hold_flush_due = later;
  }
  base::BoundedQueue<std::vector<std::uint8_t>>::Sender make_records() {
    auto [sender, receiver] =
        base::BoundedQueue<std::vector<std::uint8_t>>::make(4, events.waker);
    events.records.emplace(std::move(receiver));
    return std::move(sender);
  }
  base::BoundedQueue<v1_data_plane::ReceivedDatagram>::Sender make_replies() {
    auto [sender, receiver] =
        base::BoundedQueue<v1_data_plane::ReceivedDatagram>::make(4, events.waker);
    events.replies = std::make_shared<V1SessionDatagrams>();
    events.replies->add(nullptr, std::move(receiver));
    return std::move(sender);
  }

  void ready(V1AuthorityWake branch) {
    const auto due = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    switch (branch) {
      case V1AuthorityWake::stop:
        owner.send(true);
        break;
      case V1AuthorityWake::lease:
        events.lease_due = due;
        break;
      case V1AuthorityWake::process:
        events.process_due = due;
        break;
      case V1AuthorityWake::health:
        events.health_due = due;
        break;
      case V1AuthorityWake::flows:
        events.flows_due = due;
        break;
      case V1AuthorityWake::accepted_v4:
        events.accepted_v4->waiting.emplace_back(io);
        break;
      case V1AuthorityWake::accepted_v6:
        events.accepted_v6->waiting.emplace_back(io);
        break;
      case V1AuthorityWake::flow_outcome:
        events.outcomes->push({7, true});
        break;
      case V1AuthorityWake::hold_flush:
        events.hold_flush_due = due;
        break;
      case V1AuthorityWake::route_set_changed:
        events.route_set_changes->changed = true;
        break;
      case V1AuthorityWake::driver_records: {
        std::vector<std::uint8_t> record{1, 2, 3};
        EXPECT_EQ(records.try_send(record), base::SendOutcome::accepted);
        break;
      }
      case V1AuthorityWake::relay_replies: {
        v1_data_plane::ReceivedDatagram reply;
        EXPECT_EQ(replies.try_send(reply), base::SendOutcome::accepted);
        break;
      }
      case V1AuthorityWake::game_exited:
        events.game_exited->store(true);
        break;
    }
  }
};

constexpr std::size_t kAuthorityBranches = 13;

// Each wake-up starts at one of the thirteen branches at random and goes on cyclically, so of two
// ready branches six apart each is reached from six or seven starts (about half the wake-ups);
// a fixed order would give one of them every wake-up. A branch ready alone is always taken; the
// hold-flush tick and the route set's changes take part only while datagrams are held.
TEST(V1RouteAuthorityWaits, TheArmedRouteWaitTakesEachReadyBranchFromItsShareOfStarts) {
  using Wake = V1AuthorityWake;
  struct Case {
    std::string name;
    std::vector<Wake> ready;
    bool holding;
    // Each branch listed here takes between `least` and `most` per cent of the wake-ups, every
    // other branch none.
    std::vector<Wake> taken;
    int least;
    int most;
  };
  std::vector<Case> cases = {
      {"stop and a connection on [::1]", {Wake::stop, Wake::accepted_v6}, true, {}, 35, 65},
      {"lease and a flow outcome", {Wake::lease, Wake::flow_outcome}, true, {}, 35, 65},
      {"process and hold flush", {Wake::process, Wake::hold_flush}, true, {}, 35, 65},
      {"health and a route set change", {Wake::health, Wake::route_set_changed}, true, {}, 35, 65},
      {"flows and a driver record", {Wake::flows, Wake::driver_records}, true, {}, 35, 65},
      {"a connection on 127.0.0.1 and a relay reply",
       {Wake::accepted_v4, Wake::relay_replies},
       true,
       {},
       35,
       65},
      {"the game's exit and a connection on [::1]",
       {Wake::game_exited, Wake::accepted_v6},
       true,
       {},
       35,
       65},
      {"hold flush and a route set change with nothing held, flows due",
       {Wake::hold_flush, Wake::route_set_changed, Wake::flows},
       false,
       {Wake::flows},
       100,
       100},
  };
  for (std::size_t branch = 0; branch < kAuthorityBranches; ++branch) {
    const auto alone = static_cast<Wake>(branch);
    cases.push_back({"alone: " + std::to_string(branch), {alone}, true, {}, 100, 100});
  }
  constexpr int kWakeUps = 400;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.taken.empty()) c.taken = c.ready;
    AuthoritySources sources;
    for (const auto branch : c.ready) sources.ready(branch);
    base::RandomOrder order;
    std::array<int, kAuthorityBranches> taken{};
    for (int i = 0; i < kWakeUps; ++i) {
      const auto wake = quorvan::testing::run_coroutine(
          wait_v1_authority_events(sources.events, sources.stop, c.holding, order));
      taken.at(static_cast<std::size_t>(wake)) += 1;
    }
    for (std::size_t branch = 0; branch < kAuthorityBranches; ++branch) {
      SCOPED_TRACE(branch);
      const bool listed = std::find(c.taken.begin(), c.taken.end(), static_cast<Wake>(branch)) !=
                          c.taken.end();
      EXPECT_GE(taken[branch] * 100, (listed ? c.least : 0) * kWakeUps);
      EXPECT_LE(taken[branch] * 100, (listed ? c.most : 0) * kWakeUps);
    }
  }
}

// While datagrams are held they are looked at again every 20 ms, and the game's processes are
// scanned for the one it hands over to every 250 ms; a tick taken late moves the next one a full
// period on from when it was taken instead of handing over the missed ticks at once.
TEST(V1RouteAuthorityWaits, TheHoldFlushAndProcessTicksComeAFullPeriodAfterALateOne) {
  using namespace std::chrono_literals;
  const auto due = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    std::chrono::milliseconds late;
    std::chrono::milliseconds next_after_due;
  };
  const Case cases[] = {
      {"hold flush on time", kV1HoldFlushInterval, 0ms, 20ms},
      {"hold flush 5 ms late", kV1HoldFlushInterval, 5ms, 25ms},
      {"hold flush three periods late", kV1HoldFlushInterval, 65ms, 85ms},
      {"process on time", kV1ProcessInterval, 0ms, 250ms},
      {"process 50 ms late", kV1ProcessInterval, 50ms, 300ms},
      {"process 200 ms late", kV1ProcessInterval, 200ms, 450ms},
      {"process two periods late", kV1ProcessInterval, 600ms, 850ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_late_tick(due, due + c.late, c.period) - due, c.next_after_due);
  }
}

// The armed game's end is heard from the process itself: with every tick far off, the wait
// stays asleep while the game runs and wakes for its exit alone.
TEST(V1RouteAuthorityWaits, TheGamesExitWakesTheWaitWithoutAProcessTick) {
  char program[] = "/bin/sleep";
  char forever[] = "1000";
  char* argv[] = {program, forever, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  auto game = platform::ProcessHandle::open(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(game.ok());
  AuthoritySources sources;
  // Should the exit go unheard, the lease tick ends the wait instead of an hour's sleep.
  sources.events.lease_due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  base::TaskGroup watch;
  watch_v1_game_exit(watch, sources.io.get_executor(), sources.events, *game);
  base::RandomOrder order;
  std::optional<V1AuthorityWake> wake;
  boost::asio::co_spawn(
      sources.io,
      [&]() -> boost::asio::awaitable<void> {
        wake = co_await wait_v1_authority_events(sources.events, sources.stop, false, order);
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  sources.io.poll();
  EXPECT_FALSE(wake.has_value());
  EXPECT_FALSE(sources.events.game_exited->load());
  ::kill(child, SIGKILL);
  sources.io.run();
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(wake, std::optional<V1AuthorityWake>(V1AuthorityWake::game_exited));
  EXPECT_EQ(watch.size(), 0u);
}

// The reader hands the driver's records over through a queue of 256: while the loop is busy the
// 257th is refused (and counted as dropped by the route), and a record taken makes room again.
TEST(V1RouteAuthorityWaits, TheDriverRecordQueueHoldsTwoHundredFiftySixRecords) {
  auto [sender, receiver] = make_v1_record_queue(std::make_shared<base::Waker>());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < 600; ++i) {
    std::vector<std::uint8_t> record{static_cast<std::uint8_t>(i)};
    if (sender.try_send(record) != base::SendOutcome::accepted) break;
    ++accepted;
  }
  EXPECT_EQ(accepted, 256U);
  const auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::uint8_t>{0});
  std::vector<std::uint8_t> next{1, 2};
  EXPECT_EQ(sender.try_send(next), base::SendOutcome::accepted);
  EXPECT_EQ(sender.try_send(next), base::SendOutcome::full);
}

// Only an aborted read (995) lets the route go on, and only once the game has exited or the
// driver's status shows its selection cleared by a process exit since the last count.
TEST(V1RouteAuthorityWaits, OnlyAnAbortedReadAfterTheGamesExitLetsTheRouteGoOn) {
  constexpr std::uint32_t kAborted = 995;
  api_types::V1DriverDiagnostics cleared;
  cleared.selected_process_id = 0;
  cleared.process_exit_clears = 3;
  api_types::V1DriverDiagnostics selected = cleared;
  selected.selected_process_id = 4242;
  struct Case {
    const char* name;
    std::uint32_t error;
    bool exited;
    std::optional<api_types::V1DriverDiagnostics> status;
    std::uint32_t previous_clears;
    bool go_on;
  };
  const Case cases[] = {
      {"aborted, game exited", kAborted, true, std::nullopt, 0, true},
      {"aborted, selection cleared since", kAborted, false, cleared, 2, true},
      {"aborted, no new clear", kAborted, false, cleared, 3, false},
      {"aborted, still selected", kAborted, false, selected, 2, false},
      {"aborted, no status", kAborted, false, std::nullopt, 0, false},
      {"device removed, game exited", 1617, true, cleared, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_v1_driver_read_error(c.error, c.exited, c.status, c.previous_clears),
              c.go_on);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
