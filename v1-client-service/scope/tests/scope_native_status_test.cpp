// A scope's native status sample and its family's gather: liveness around the submission, the
// copies the sample carries, the unit of work it holds, and the family's count and time limit.
#include "scope_native_status.hpp"
#include "scope_udp_native.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

#include "support/diagnostic_device.hpp"
#include "v1_client_service/held_native_owner.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Submitted = base::Result<ScopeGrantStatus, ServiceError>;

ScopeInstant now() {
  return std::chrono::steady_clock::now();
}

std::shared_ptr<Gen2Scope> live_scope(std::uint64_t number, std::uint64_t family = 1) {
  auto scope = std::make_shared<Gen2Scope>(number);
  scope->configuration_deadline = now() + 1h;
  scope->account_session = std::make_shared<LockedAccountSession>();
  scope->family_scope_count = family;
  return scope;
}

struct StatusRig {
  // The reads run on `io`, which outlives the pool: the pool's thread wakes a read last, and that
  // wake posts to `io`.
  asio::io_context io;
  asio::thread_pool pool{1};
  std::atomic<int> submissions{0};
  ~StatusRig() { pool.join(); }

  // Answers with the scope's number as its token, a deadline 10 s ahead, after `during`.
  ScopeStatusReader reader(std::function<Submitted(Gen2Scope&)> during = nullptr) {
    ScopeStatusReader r;
    r.blocking = [this](std::function<void()> job) {
      asio::post(pool, std::move(job));
      return true;
    };
    r.submit = [this, during](Gen2Scope& scope) -> Submitted {
      ++submissions;
      if (during) return during(scope);
      return ScopeGrantStatus{scope.number, 7, 3, now() + 10s};
    };
    return r;
  }

  template <class T>
  static asio::awaitable<void> into(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, into(std::move(task), out), asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  }
};

ApplicationDigest app() {
  ApplicationDigest d{};
  d[0] = 0x33;
  return d;
}

TEST(ScopeNativeStatusRead, TheSampleCarriesTheAnswerAndCopiesAndHoldsOneUnitOfWork) {
  StatusRig rig;
  auto scope = live_scope(21);
  scope->published_status = ScopePublishedStatus{{1, 2}, 3};
  scope->last_native_observation = ScopeNativeObservation{now(), {4, 5}};
  scope->udp_started.send(true);
  record_scope_udp_quality(*scope, api_types::V1Gen2RelayMetrics{8, 1, 0},
                           std::chrono::system_clock::now());
  publish_scope_udp_remotes(*scope, {{{"exit-a"}, kNoUdpPathQuality, std::nullopt, 3}});
  auto idle = scope->work->idle();

  auto read = rig.run(read_scope_native_status(scope, app(), rig.reader()));
  ASSERT_TRUE(read) << read.error().display();
  ScopeNativeSample& sample = read.value();
  EXPECT_EQ(sample.status.scope_token, 21u);
  EXPECT_EQ(sample.application, app());
  EXPECT_EQ(sample.session, scope->account_session);
  EXPECT_EQ(sample.published, (ScopePublishedStatus{{1, 2}, 3}));
  ASSERT_TRUE(sample.observation);
  EXPECT_EQ(sample.observation->entries, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_TRUE(sample.children.empty());
  // What the scope's UDP worker published is carried too.
  EXPECT_TRUE(sample.udp_guard);
  EXPECT_EQ(sample.udp.quality, std::optional(api_types::V1Gen2RelayMetrics{8, 1, 0}));
  ASSERT_EQ(sample.udp.remotes.size(), 1u);
  EXPECT_EQ(sample.udp.remotes[0].id, 3u);

  // A newer observation leaves the sample's copy as it was.
  scope->last_native_observation = ScopeNativeObservation{now(), {9}};
  EXPECT_EQ(sample.observation->entries, (std::vector<std::uint64_t>{4, 5}));
  auto left = scope_tree_sample_deadline(sample);
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_GT(*left, 9s);

  EXPECT_EQ(scope->work->pending(), 1u);
  EXPECT_FALSE(idle.has_changed());
  read = base::fail(ServiceError::message("dropped"));
  EXPECT_EQ(scope->work->pending(), 0u);
  EXPECT_TRUE(idle.has_changed());
}

TEST(ScopeNativeStatusRead, RefusalsReturnTheWorkAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Gen2Scope&)> before;
    std::function<Submitted(Gen2Scope&)> during;
    std::string text;
    int submissions;
  };
  const Case cases[] = {
      {"account retired",
       [](Gen2Scope& s) { s.account_stop = base::StopFlag::Sender(true).subscribe(); }, nullptr,
       "scope stopped before native status", 0},
      {"configuration retired", [](Gen2Scope& s) { s.configuration_deadline = now() - 1s; },
       nullptr, "scope stopped before native status", 0},
      {"stopped while the driver answered", nullptr,
       [](Gen2Scope& s) -> Submitted {
         request_scope_stop(s);
         return ScopeGrantStatus{s.number, 7, 3, now() + 10s};
       },
       "scope stopped during native status", 1},
      {"driver refusal", nullptr,
       [](Gen2Scope&) -> Submitted {
         return base::fail(ServiceError::message("scope status busy"));
       },
       "scope status busy", 1},
      {"answer already past", nullptr,
       [](Gen2Scope& s) -> Submitted {
         return ScopeGrantStatus{s.number, 7, 3, now() - 1ms};
       },
       "native redemption unavailable/stale/invalid", 1},
  };
  for (const Case& c : cases) {
    StatusRig rig;
    auto scope = live_scope(22);
    if (c.before) c.before(*scope);
    auto read = rig.run(read_scope_native_status(scope, app(), rig.reader(c.during)));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().display(), c.text) << c.name;
    EXPECT_EQ(rig.submissions.load(), c.submissions) << c.name;
    EXPECT_EQ(scope->work->pending(), 0u) << c.name;
  }
}

// A read while another driver step holds the owner (a grant refresh, say) answers busy at once:
// nothing is asked of the driver and the scope goes on.
TEST(ScopeNativeStatusRead, ABusyOwnerAnswersBusyAtOnceWithoutStopping) {
  StatusRig rig;
  auto scope = live_scope(23);
  {
    HeldNativeOwner held(*scope);
    auto read = rig.run(read_scope_native_status(scope, app(), rig.reader()));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "scope status busy");
  }
  EXPECT_EQ(rig.submissions.load(), 0);
  EXPECT_FALSE(scope_stopping(*scope));
  EXPECT_EQ(scope->work->pending(), 0u);
  // Let go, the owner serves the next read.
  auto read = rig.run(read_scope_native_status(scope, app(), rig.reader()));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(rig.submissions.load(), 1);
}

TEST(FamilyNativeStatus, TheFamilyIsReadInOrderOnlyWhenComplete) {
  StatusRig rig;
  auto first = live_scope(1, 2);
  auto second = live_scope(2, 2);

  auto incomplete = rig.run(gather_family_native_status({first}, app(), rig.reader()));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().display(), "application family scopes incomplete");
  auto empty = rig.run(gather_family_native_status({}, app(), rig.reader()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "application scopes absent");
  EXPECT_EQ(rig.submissions.load(), 0);

  auto both = rig.run(gather_family_native_status({second, first}, app(), rig.reader()));
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(both->first.status.scope_token, 2u);
  ASSERT_EQ(both->others.size(), 1u);
  EXPECT_EQ(both->others[0].status.scope_token, 1u);

  request_scope_stop(*first);
  auto stopped = rig.run(gather_family_native_status({second, first}, app(), rig.reader()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "scope stopped before native status");
}

TEST(FamilyNativeStatus, AReadThatDoesNotFinishInTimeEndsTheGather) {
  StatusRig rig;
  auto scope = live_scope(3);
  auto [release, released] = base::OneShot<bool>::make();
  auto gate = std::make_shared<base::OneShot<bool>::Receiver>(std::move(released));
  auto reader = rig.reader([gate](Gen2Scope& s) -> Submitted {
    std::optional<bool> value;
    gate->wait_until(base::Clock::now() + 30s, value);
    return ScopeGrantStatus{s.number, 7, 3, now() + 10s};
  });
  reader.limit = 50ms;
  auto late = rig.run(gather_family_native_status({scope}, app(), reader));
  release.send(true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), kScopeStatusReadElapsed);
  EXPECT_EQ(scope->work->pending(), 0u);
}

// One sampled node of a tree over a live scope, its sample valid for `left`.
ScopeNativeSample tree_node(std::uint64_t number, std::chrono::nanoseconds left,
                            std::vector<ScopeNativeSample> children = {}) {
  ScopeNativeSample node;
  node.scope = live_scope(number);
  node.state = 1;
  node.status.deadline = now() + left;
  node.children = std::move(children);
  return node;
}

TEST(ScopeTreeSample, TheTreesTimeLeftIsItsSmallestAndAnyNodeCanEndIt) {
  auto tree = [] {
    return tree_node(1, 60s, {tree_node(2, 40s), tree_node(3, 20s, {tree_node(4, 50s)})});
  };
  auto left = scope_tree_sample_deadline(tree());
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_LE(*left, 20s);
  EXPECT_GT(*left, 19s);

  struct Case {
    const char* name;
    std::function<void(ScopeNativeSample&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"a grandchild stopped",
       [](ScopeNativeSample& t) { request_scope_stop(*t.children[1].children[0].scope); },
       "scope stopped after native status sample"},
      {"a child's stop recorded without the flag",
       [](ScopeNativeSample& t) { t.children[0].scope->status.send(ScopeEndRecord{}); },
       "scope stopped after native status sample"},
      {"configuration retired on a stopped root",
       [](ScopeNativeSample& t) {
         request_scope_stop(*t.scope);
         t.scope->configuration_deadline = now() - 1s;
       },
       "configuration retired after native status sample"},
      {"a child's sample past its deadline",
       [](ScopeNativeSample& t) { t.children[0].status.deadline = now() - 1ms; },
       "native redemption unavailable/stale/invalid"},
  };
  for (const Case& c : cases) {
    auto t = tree();
    c.change(t);
    auto failed = scope_tree_sample_deadline(t);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().display(), c.text) << c.name;
    EXPECT_FALSE(scope_tree_sample_current(t)) << c.name;
    EXPECT_TRUE(collect_fresh_scope_samples(t).empty()) << c.name;
  }
}

TEST(ScopeTreeSample, ATreeIsCurrentOnlyWhenEveryNodeWasSampled) {
  auto t = tree_node(1, 60s, {tree_node(2, 40s), tree_node(3, 20s)});
  EXPECT_TRUE(scope_tree_sample_current(t));
  t.children[1].state = 0;
  EXPECT_TRUE(scope_tree_sample_deadline(t));
  EXPECT_FALSE(scope_tree_sample_current(t));
}

TEST(ScopeTreeSample, FreshEntriesAreCollectedUpToThreeSecondsOldNodeFirst) {
  const auto at = now();
  auto t = tree_node(1, 60s, {tree_node(2, 40s), tree_node(3, 40s), tree_node(4, 40s)});
  auto routes = [](ScopeNativeSample& node, ScopeInstant published,
                   std::vector<std::uint32_t> ids) {
    node.udp.remotes_at = published;
    for (auto id : ids) node.udp.remotes.push_back({{"relay-a"}, kNoUdpPathQuality, {}, id});
  };
  routes(t, at - 3s, {1, 2});
  routes(t.children[0], at - 3001ms, {3});
  routes(t.children[2], at, {4});
  auto ids = [](const std::vector<UdpRemoteSummary>& entries) {
    std::vector<std::uint32_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(collect_fresh_scope_samples(t, at)), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(ids(collect_fresh_scope_samples(t, at + 1ms)), (std::vector<std::uint32_t>{4}));
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

TEST(NativeUdpSample, TakenAtMostEveryTenSecondsUnlessForced) {
  Gen2Scope scope(11);
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  record_driver_fence_sample(scope.journal, DriverFenceRecord{3}, long_ago);
  const auto sample = [&] {
    return scope.journal.lane.call([&] { return scope.journal.driver_fence_sample; });
  };
  refresh_native_udp_sample(scope, false);
  {
    const auto kept = sample();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->taken_at, long_ago);
  }
  // Forced, it asks again; a scope without a UDP channel has no record to show.
  refresh_native_udp_sample(scope, true);
  const auto taken = sample();
  ASSERT_TRUE(taken);
  EXPECT_GT(taken->taken_at, long_ago);
  EXPECT_FALSE(taken->record);
}

// The record is the fence reason the driver's drain snapshot gives the scope's slot; a scope the
// snapshot does not hold, or a driver that cannot be read, has none.
TEST(NativeUdpSample, TheDriversDrainSlotGivesTheFenceReason) {
  namespace ts = testing_support;
  struct Case {
    const char* what;
    std::uint64_t scope;
    std::vector<quorvan::testing::FakeStep> answers;
    std::optional<std::uint16_t> fence_reason;
  };
  const auto fenced = [](std::uint64_t cursor, std::uint64_t scope, std::uint32_t reason) {
    return ts::drain_slot(cursor, scope,
                          [reason](driver::DiagnosticEvent& e) { e.detail = reason << 16 | 0x3; });
  };
  const std::vector<Case> cases = {
      {"the scope's slot", 12, ts::snapshot_answers({fenced(1, 11, 4), fenced(2, 12, 9)}), 9},
      {"no slot", 13, ts::snapshot_answers({fenced(1, 11, 4)}), std::nullopt},
      {"a broken page", 11,
       ts::snapshot_answers({fenced(1, 11, 4)}, [](driver::Eqr2& r) { r.flags = 2; }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::DiagnosticRig rig(c.answers);
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    Gen2Scope scope(c.scope);
    v1_gen2_control::OpenedNativeScope opened;
    opened.grant_deadline = now() + 10s;
    scope.udp_channel.replace(std::make_shared<v1_gen2_control::NativeUdpScope>(
        rig.native, opened, driver::Id16{}, std::vector<v1_gen2_control::NativeUdpTarget>{}));
    refresh_native_udp_sample(scope, true);
    const auto sample = scope.journal.lane.call([&] { return scope.journal.driver_fence_sample; });
    ASSERT_TRUE(sample);
    const auto& record = sample->record;
    EXPECT_EQ(record ? std::optional(record->fence_reason) : std::nullopt, c.fence_reason);
    EXPECT_EQ(rig.device->inputs().size(), 2u) << "the status, then one snapshot page";
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
