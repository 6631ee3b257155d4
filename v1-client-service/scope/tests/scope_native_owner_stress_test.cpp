// One scope worked on from many tasks at once on a multi-threaded runtime, as a busy service
// does: publications, grant refreshes, connection redemptions and status samples, and the stop
// path retiring the scope while they still come. Every step that touches the scope's driver
// objects runs alone on the scope's native owner, none of them is lost or hangs, and once the
// scope has stopped nothing opens it at the driver again. Beside them, many tasks stop the scope
// at once and its UDP worker publishes its status: the first stop's record is the one published,
// and every answered sample copied the scope's published state and a whole UDP status. Then the
// scope's other shared state (grants, marks, fence, UDP exchanges, the account's stop) is sent and
// read from many tasks at once, and every read saw a value that was sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "base/run_blocking.hpp"
#include "platform/processes/executable_identity.hpp"
#include "testing/rigs/gen2_endpoint_rig.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "scope_native_status.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_client_service/udp_remote_table.hpp"
#include "v1_gen2_control/native_endpoint_lease.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ScopeInstant now() { return std::chrono::steady_clock::now(); }

constexpr int kTasksOfEachKind = 4;
constexpr int kRounds = 12;
// The stopping task stops the scope after this many rounds of its own, while the others go on.
constexpr int kRoundsBeforeStop = 4;

struct StressRig {
  testing::EndpointRig rig;
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(11);
  std::shared_ptr<LockedAccountSession> session = std::make_shared<LockedAccountSession>();
  base::StopFlag::Sender account_stop{false};
  ScopeInstant proof = now() + 20s;
  std::string failure;

  // Raised when two owner steps overlap; each step counts itself in and out.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> steps_run{0};
  std::atomic<int> opened_after_stop{0};
  std::mutex texts_mutex;
  std::set<std::string> sample_texts;
  std::atomic<int> samples_answered{0};
  // What the scope published before it was shared, and the samples that copied something else.
  const ScopePublishedStatus published_state{{1, 2}, 3};
  const ScopeNativeObservation observation{now(), {4, 5}};
  std::atomic<int> samples_misread{0};
  // Whether the scope held a published grant when the stop path first came to revoke it.
  bool revoke_seen = false;
  bool held_at_stop = false;

  StressRig() {
    if (!rig.failure.empty()) {
      failure = rig.failure;
      return;
    }
    scope->configuration_deadline = now() + 1h;
    scope->account_session = session;
    scope->account_stop = account_stop.subscribe();
    scope->published_status = published_state;
    scope->last_native_observation = observation;
    session->session.set_proof_deadline(proof);
    std::filesystem::create_directories(rig.machine.root() / "C");
    std::ofstream(rig.machine.root() / "C" / "game.exe") << "game";
    auto fenced = platform::fence_game_executable("C:\\game.exe");
    if (!fenced) {
      failure = fenced.error().message;
      return;
    }
    scope->game_file_fence.send(
        std::make_shared<platform::FencedExecutable>(std::move(fenced).value()));
    rig.divert();
  }

  template <class Body>
  auto alone(Body body) {
    return [this, body] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      auto value = body();
      inside.fetch_sub(1);
      ++steps_run;
      return value;
    };
  }

  base::BlockingSpawner owner() { return scope->native_owner.steps(rig.blocking()); }

  asio::awaitable<void> publisher() {
    for (int round = 0; round < kRounds; ++round) {
      auto step = alone([this] {
        const bool stopped = scope_stopping(*scope);
        auto published =
            publish_application_listener(*scope, rig.native_device, rig.scope_request(), proof);
        if (published && stopped) ++opened_after_stop;
        return published.ok();
      });
      auto running = base::run_blocking(owner(), std::move(step));
      (void)co_await std::move(running);
    }
  }

  asio::awaitable<void> refresher() {
    for (int round = 0; round < kRounds; ++round) {
      auto step = alone([this] { return refresh_native_grant(*scope, proof).ok(); });
      auto running = base::run_blocking(owner(), std::move(step));
      (void)co_await std::move(running);
    }
  }

  asio::awaitable<void> redeemer() {
    const auto request = rig.redemption_request();
    for (int round = 0; round < kRounds; ++round) {
      auto step = alone([this, request] {
        if (!scope_live(*scope) || !scope->native.native_scope) return false;
        // The lease goes at the step's end, as a connection that fails right after its binding.
        return v1_gen2_control::redeem_native_endpoint(rig.native_device, request).ok();
      });
      auto running = base::run_blocking(owner(), std::move(step));
      (void)co_await std::move(running);
    }
  }

  asio::awaitable<void> sample() {
    ScopeStatusReader reader;
    reader.blocking = rig.blocking();
    reader.submit = [this](Gen2Scope& held) {
      auto step = alone([&held] { return submit_scope_native_status(held); });
      return step();
    };
    ApplicationDigest application{};
    auto reading = read_scope_native_status(scope, application, reader);
    auto read = co_await std::move(reading);
    ++samples_answered;
    if (read && (read->published != published_state || read->observation != observation ||
                 !whole_udp_status(read->udp))) {
      ++samples_misread;
    }
    std::lock_guard lock(texts_mutex);
    sample_texts.insert(read ? "" : read.error().display());
  }

  // A UDP status as its worker publishes it below: nothing yet, or one remote with its instant.
  static bool whole_udp_status(const ScopeUdpStatus& udp) {
    if (udp.remotes.empty()) return !udp.remotes_at;
    return udp.remotes.size() == 1 && udp.remotes[0].hops == std::vector<std::string>{"exit-a"} &&
           udp.remotes[0].id >= 1 && udp.remotes[0].id <= kRounds && udp.remotes_at;
  }

  // Publishes the scope's UDP status round after round, as its UDP worker's upkeep does.
  asio::awaitable<void> udp_publisher() {
    for (int round = 1; round <= kRounds; ++round) {
      record_scope_udp_quality(*scope, UdpPathQuality{static_cast<std::uint16_t>(round), 1, 0},
                               std::chrono::system_clock::now());
      publish_scope_udp_remotes(
          *scope, {{{"exit-a"}, kNoUdpPathQuality, std::nullopt, static_cast<std::uint32_t>(round)}});
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  asio::awaitable<void> sampler() {
    for (int round = 0; round < kRounds; ++round) co_await sample();
  }

  // Sends grants round after round, as the publication and the grant refresh record them: each
  // deadline sent is the first publication's or one of `sent_deadline(round)`.
  std::optional<ScopeInstant> first_deadline;
  ScopeInstant grant_base = now() + 1h;
  ScopeInstant sent_deadline(int round) const {
    return grant_base + std::chrono::milliseconds(round);
  }
  asio::awaitable<void> granter() {
    for (int round = 1; round <= kRounds; ++round) {
      record_scope_grant(*scope, sent_deadline(round), proof, static_cast<std::uint64_t>(round));
      mark_scope_recent(*scope, now());
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  // Reads the grant and the fence as a connection, a status read or the lifecycle does: a
  // deadline is none or one that was sent, and the fence reads broken only once it was let go.
  std::atomic<int> grant_misread{0};
  std::atomic<int> fence_misread{0};
  std::atomic<bool> fence_release_started{false};
  asio::awaitable<void> reader() {
    for (int round = 0; round < kRounds; ++round) {
      const auto deadline = scope->grant_deadline.borrow();
      if (deadline && deadline != first_deadline &&
          (*deadline < sent_deadline(1) || *deadline > sent_deadline(kRounds))) {
        ++grant_misread;
      }
      if (check_game_file_fence(*scope) && !fence_release_started.load()) ++fence_misread;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  // The scope's UDP channel exchanged from many blocking steps at once, as the capture worker's
  // reads and the reply path's injections do: none overlaps another, each posts its event and
  // holds a unit of the scope's work while it runs, as a flow does, and reads back its own event.
  std::atomic<int> exchanges_inside{0};
  std::atomic<int> exchanges_run{0};
  std::atomic<bool> exchanges_overlapped{false};
  std::atomic<int> events_unseen{0};
  asio::awaitable<void> udp_exchanger() {
    for (int round = 0; round < kRounds; ++round) {
      auto exchanging = base::run_blocking(rig.blocking(), [this] {
        const auto work = take_scope_work(scope->work);
        const bool swapped = scope->udp_channel.exchange([this](ScopeUdpChannel::Native& channel) {
          if (exchanges_inside.fetch_add(1) != 0) exchanges_overlapped = true;
          channel.reset();
          post_scope_event(*scope, "stress_udp_exchange", 0);
          exchanges_inside.fetch_sub(1);
          return true;
        });
        if (scope->events.count("stress_udp_exchange") == 0) ++events_unseen;
        if (swapped) ++exchanges_run;
        return true;
      });
      (void)co_await std::move(exchanging);
      // A runtime task's event, beside the blocking steps' ones.
      post_scope_event(*scope, "stress_task_event", round);
    }
  }

  // Samples, then stops the scope as a worker (a classified failure of its own) or another wing
  // (a plain request) does.
  asio::awaitable<void> stop_caller(int index) {
    co_await sample();
    if (index % 2 == 0) {
      request_scope_stop(*scope);
      co_return;
    }
    ScopeEndRecord record;
    record.origin = index % 4 == 1 ? StopOriginKind::tcp_breaker : StopOriginKind::udp_breaker;
    record.stopped_at = now();
    stop_scope_with_status(*scope, record);
  }

  // Samples, then stops the scope and retires it as its stop path does, the others still going.
  asio::awaitable<void> stopper(std::shared_ptr<RetirementSignals> signals) {
    for (int round = 0; round < kRoundsBeforeStop; ++round) co_await sample();
    RetirementSteps steps;
    steps.revoke_fence = alone([this]() -> base::Result<void, RetirementFailure> {
      // A publication stopped between dropping the earlier one and reaching the driver leaves
      // nothing for the stop path to revoke; otherwise the driver must hear the revoke.
      if (!revoke_seen) held_at_stop = scope->native.native_scope && scope->native.grant;
      revoke_seen = true;
      auto released = release_scope_native_hold(*scope);
      if (!released) return base::fail(RetirementFailure{{}, released.error().display()});
      return {};
    });
    steps.retire = alone([this]() -> base::Result<void, RetirementFailure> {
      auto retired = retire_scope_native_state(*scope);
      if (!retired) return base::fail(RetirementFailure{{}, retired.error().display()});
      return {};
    });
    steps.report = [](const ScopeRetirementRecord&) {};
    co_await retire_stopped_scope(scope, std::move(steps), signals, rig.blocking());
  }
};

TEST(ScopeNativeOwnerStress, ManyTasksPublishRefreshRedeemSampleAndStopOneScope) {
  StressRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  {
    auto first = r.alone(
        [&r] { return publish_application_listener(*r.scope, r.rig.native_device,
                                                   r.rig.scope_request(), r.proof); });
    auto published = first();
    ASSERT_TRUE(published) << published.error().display();
  }
  auto signals = std::make_shared<RetirementSignals>();
  asio::thread_pool runtime(4);
  const auto spawn = [&runtime](asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(runtime), std::move(task), asio::detached);
  };
  for (int i = 0; i < kTasksOfEachKind; ++i) {
    spawn(r.publisher());
    spawn(r.refresher());
    spawn(r.redeemer());
    spawn(r.sampler());
  }
  spawn(r.stopper(signals));
  runtime.join();  // every task has ended: none hangs on the owner
  r.rig.pool.join();

  EXPECT_FALSE(r.overlapped.load());
  EXPECT_EQ(r.opened_after_stop.load(), 0);
  EXPECT_TRUE(signals->retired.borrow());
  EXPECT_TRUE(scope_stopping(*r.scope));
  EXPECT_TRUE(r.scope->native_released.borrow());
  EXPECT_FALSE(r.scope->native.native_scope);
  EXPECT_FALSE(r.scope->native.grant);
  EXPECT_FALSE(r.scope->native_owner.busy());
  EXPECT_EQ(r.samples_answered.load(), kTasksOfEachKind * kRounds + kRoundsBeforeStop);
  // Every publication, refresh and redemption step ran, besides the samples and the stop path's.
  EXPECT_GE(r.steps_run.load(), 1 + 3 * kTasksOfEachKind * kRounds + 2);
  // A sample answers, is turned away while another step runs, or finds the scope stopped.
  const std::set<std::string> known = {"", "scope status busy", "scope stopped before native status",
                                       "scope stopped during native status",
                                       "scope stopped before native status submission",
                                       "native scope unavailable"};
  for (const auto& text : r.sample_texts) EXPECT_TRUE(known.contains(text)) << text;
  EXPECT_EQ(r.rig.driver->revocations() > 0, r.held_at_stop);
}

TEST(ScopeNativeOwnerStress, ManyTasksStopOneScopeAtOnceAndTheFirstStopHolds) {
  constexpr int kStopCallers = 8;
  StressRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  {
    auto published = r.alone([&r] {
      return publish_application_listener(*r.scope, r.rig.native_device, r.rig.scope_request(),
                                          r.proof);
    })();
    ASSERT_TRUE(published) << published.error().display();
  }
  auto signals = std::make_shared<RetirementSignals>();
  asio::thread_pool runtime(4);
  const auto spawn = [&runtime](asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(runtime), std::move(task), asio::detached);
  };
  for (int i = 0; i < kTasksOfEachKind; ++i) {
    spawn(r.publisher());
    spawn(r.redeemer());
    spawn(r.sampler());
  }
  for (int i = 0; i < kStopCallers; ++i) spawn(r.stop_caller(i));
  spawn(r.udp_publisher());
  spawn(r.stopper(signals));
  runtime.join();
  r.rig.pool.join();

  EXPECT_FALSE(r.overlapped.load());
  EXPECT_EQ(r.opened_after_stop.load(), 0);
  EXPECT_TRUE(signals->retired.borrow());
  EXPECT_FALSE(r.scope->native.native_scope);
  EXPECT_EQ(r.samples_answered.load(), kTasksOfEachKind * kRounds + kStopCallers + kRoundsBeforeStop);
  EXPECT_EQ(r.samples_misread.load(), 0);
  // Stopped once for all: one stop instant, one stop event, and the published status is the
  // first stop's record, a plain request's carrying that instant.
  EXPECT_TRUE(scope_stopping(*r.scope));
  EXPECT_EQ(r.scope->events.count("scope_stop_requested"), 1u);
  const auto ended = r.scope->ending.record();
  const auto stopped = r.scope->ending.stopped_at();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(stopped);
  const auto status = r.scope->status.borrow();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->origin, ended->origin);
  EXPECT_EQ(status->stopped_at, ended->stopped_at);
  const std::set<StopOriginKind> origins = {StopOriginKind::requested, StopOriginKind::tcp_breaker,
                                            StopOriginKind::udp_breaker};
  EXPECT_TRUE(origins.contains(status->origin)) << scope_stop_origin_name(status->origin);
  if (status->origin == StopOriginKind::requested) {
    EXPECT_EQ(status->stopped_at, *stopped);
  }
  // The UDP status holds the worker's last round of both its parts.
  const auto udp = read_scope_udp_status(*r.scope);
  ASSERT_EQ(udp.remotes.size(), 1u);
  EXPECT_EQ(udp.remotes[0].id, static_cast<std::uint32_t>(kRounds));
  ASSERT_TRUE(udp.quality);
  EXPECT_EQ(udp.quality->ping_ms, kRounds);
}

// The scope's shared state sent and read from many tasks at once: grants recorded and read,
// listener marks, the fence checked while it is let go, UDP exchanges, status samples and
// redemptions, then the account's stop and many stops of the scope. Every read saw a value that
// was sent, no two UDP exchanges overlapped, and the scope ends stopped for its account alone.
TEST(ScopeNativeOwnerStress, ManyTasksSendAndReadTheScopesStateAndItEndsWhole) {
  constexpr int kStopCallers = 8;
  StressRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  {
    auto published = r.alone([&r] {
      return publish_application_listener(*r.scope, r.rig.native_device, r.rig.scope_request(),
                                          r.proof);
    })();
    ASSERT_TRUE(published) << published.error().display();
  }
  r.first_deadline = r.scope->grant_deadline.borrow();
  ASSERT_TRUE(r.first_deadline);
  asio::thread_pool runtime(4);
  const auto spawn = [&runtime](asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(runtime), std::move(task), asio::detached);
  };
  for (int i = 0; i < kTasksOfEachKind; ++i) {
    spawn(r.granter());
    spawn(r.reader());
    spawn(r.udp_exchanger());
    spawn(r.redeemer());
    spawn(r.sampler());
  }
  // Midway the fence is let go, then the account stops and, after it, many callers stop the
  // scope at once.
  spawn([](StressRig& rig, decltype(spawn) more) -> asio::awaitable<void> {
    for (int round = 0; round < kRoundsBeforeStop; ++round) co_await rig.sample();
    rig.fence_release_started = true;
    release_game_file_fence(*rig.scope);
    rig.account_stop.send(true);
    for (int i = 0; i < kStopCallers; ++i) more(rig.stop_caller(i));
  }(r, spawn));
  runtime.join();
  r.rig.pool.join();

  EXPECT_EQ(r.grant_misread.load(), 0);
  EXPECT_EQ(r.fence_misread.load(), 0);
  EXPECT_FALSE(r.exchanges_overlapped.load());
  EXPECT_EQ(r.exchanges_run.load(), kTasksOfEachKind * kRounds);
  // Every event posted from every lane was kept and counted once; every unit of work taken was
  // given back.
  EXPECT_EQ(r.events_unseen.load(), 0);
  EXPECT_EQ(r.scope->events.count("stress_udp_exchange"),
            static_cast<std::uint64_t>(kTasksOfEachKind * kRounds));
  EXPECT_EQ(r.scope->events.count("stress_task_event"),
            static_cast<std::uint64_t>(kTasksOfEachKind * kRounds));
  EXPECT_EQ(r.scope->work->pending(), 0u);
  EXPECT_FALSE(r.overlapped.load());
  EXPECT_EQ(r.samples_answered.load(),
            kTasksOfEachKind * kRounds + kRoundsBeforeStop + kStopCallers);
  EXPECT_EQ(r.samples_misread.load(), 0);
  // The fence is gone and was never lost: the game file stayed as it was.
  EXPECT_FALSE(r.scope->game_file_fence.borrow());
  EXPECT_FALSE(r.scope->fence_lost.borrow());
  EXPECT_TRUE(check_game_file_fence(*r.scope));
  // Every grant was recorded, and none is valid once the account stopped.
  EXPECT_GE(r.scope->grant_sequence.borrow(), 1u);
  EXPECT_GT(r.scope->recent_mark_ms.borrow(), 0u);
  EXPECT_FALSE(scope_account_live(*r.scope));
  EXPECT_FALSE(scope_grant_valid(*r.scope));
  // Stopped once, for the account, whoever asked first.
  EXPECT_TRUE(scope_stopping(*r.scope));
  EXPECT_EQ(r.scope->events.count("scope_stop_requested"), 1u);
  const auto status = r.scope->status.borrow();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->origin, StopOriginKind::account_retired)
      << scope_stop_origin_name(status->origin);
}

}  // namespace
}  // namespace quorvan::v1_client_service
