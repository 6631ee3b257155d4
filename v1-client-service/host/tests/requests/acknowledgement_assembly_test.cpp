// Status answers from the published snapshot, and the finishing every acknowledgement gets.
#include <gtest/gtest.h>

#include "acknowledgement_assembly.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

// Sets the first byte to 3 and leaves the rest zero; the tests pass it on and compare nothing with
// it.
const Bytes16 kEpoch{3};

// Answers with plain fields, so a test sets what a scope reports before the acknowledgement is
// finished. With deadline, routes and metrics unset it has nothing to report for them.
struct FakeScope : ScopeSampleView {
  Bytes32 app{};
  std::optional<std::chrono::nanoseconds> deadline;
  bool guard = false;
  bool children = true;
  std::optional<at::V1Gen2MapDestination> routes;
  std::optional<Metrics> metrics;
  Bytes32 application() const override { return app; }
  std::optional<std::chrono::nanoseconds> sample_deadline() const override { return deadline; }
  bool udp_guard_mode() const override { return guard; }
  bool children_sampled() const override { return children; }
  std::optional<at::V1Gen2MapDestination> fresh_routes() const override { return routes; }
  std::optional<Metrics> relay_metrics() const override { return metrics; }
};

struct FakeDiagnosticScope : DiagnosticScopeView {
  bool grace = true;
  bool within_stop_grace() const override { return grace; }
};

// Only the first byte differs, which is enough for ready("a", 1) and scope(1, ...) to meet on one
// application key.
Bytes32 app_id(std::uint8_t n) {
  return Bytes32{n};
}

// An application as a snapshot carries it: finishing still has to work out its remaining time from
// the scope with the same key.
at::V1Gen2ApplicationStatus ready(const std::string& slug, std::uint8_t app) {
  return {slug, app_id(app), {at::V1Gen2TcpReadyRestartRequired{1, 2, 3, 0, {}}}};
}

// Returns the fake's own type, not the view, so that a test can still set routes and metrics on
// it.
std::shared_ptr<FakeScope> scope(std::uint8_t app, std::chrono::nanoseconds deadline) {
  auto s = std::make_shared<FakeScope>();
  s->app = app_id(app);
  s->deadline = deadline;
  return s;
}

// An application that finishing has turned from ready into something else reads as 0xFFFFFFFF, so
// one vector can compare both outcomes.
std::uint32_t remaining(const at::V1Gen2ApplicationStatus& app) {
  auto* r = std::get_if<at::V1Gen2TcpReadyRestartRequired>(&app.status.value);
  return r ? r->remaining_ms : 0xFFFFFFFF;
}

TEST(StatusAcknowledgement, SessionSelectionAndPause) {
  auto active = std::make_shared<AccountActivity>();
  active->active = true;
  auto inactive = std::make_shared<AccountActivity>();
  auto pause = std::make_shared<PauseTime>();
  auto now = std::chrono::system_clock::now();
  pause->at = now - 1s;
  // Builds a new status on each call, while the activity and the pause stay shared objects. A null
  // pause means that routing is not paused.
  auto snapshot = [&](std::shared_ptr<AccountActivity> activity, std::uint64_t revision,
                      std::shared_ptr<PauseTime> paused) {
    auto s = std::make_shared<AccountRoutingStatus>();
    s->selection_revision = revision;
    s->applications = std::vector{ready("a", 1)};
    s->scope_samples = {scope(1, 300ms)};
    s->setup_failures = {at::V1Gen2SetupFailure{"b", 4, {}, {}, 1, {}, {}, {}}};
    s->activity = std::move(activity);
    s->pause = std::move(paused);
    return StatusSnapshot(s);
  };
  struct Case {
    const char* what;
    StatusSnapshot snapshot;
    std::optional<at::V1Gen2Refusal> refusal;
    bool paused;
    const char* logged = "";  // the service log's line for the refusal
  };
  const Case cases[] = {
      {"no snapshot", nullptr, at::V1Gen2Refusal::no_session, false},
      {"no active session", snapshot(inactive, 5, nullptr), at::V1Gen2Refusal::no_session, false},
      {"another selection", snapshot(active, 6, nullptr), at::V1Gen2Refusal::request_refused,
       false,
       "Gen2 request refused request_id=9 command=status reason=status selection revision "
       "mismatch\n"},
      {"live", snapshot(active, 5, nullptr), std::nullopt, false},
      {"paused", snapshot(active, 5, pause), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    // Asks as request 9 for selection 5. The snapshot at revision 6 is therefore refused, and it
    // is the one case that expects a log line.
    auto ack = build_status_acknowledgement(c.snapshot, 9, 5, kEpoch, now);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_EQ(ack.wire.request_id, 9u);
    // The revision asked for is echoed even in a refusal: 5, not the 6 that the snapshot holds.
    EXPECT_EQ(ack.wire.selection_revision, 5u);
    EXPECT_EQ(ack.wire.refusal, c.refusal);
    if (c.refusal) {
      EXPECT_TRUE(ack.wire.applications.empty());
      continue;
    }
    ASSERT_EQ(ack.wire.applications.size(), 1u);
    ASSERT_TRUE(ack.wire.notice.has_value());
    EXPECT_EQ(ack.wire.notice->routing_paused, c.paused);
    // A pause drops the scope samples and, on the next line, the application key, so finishing has
    // nothing to match the game to.
    EXPECT_EQ(ack.scope_samples.empty(), c.paused);
    EXPECT_EQ(ack.wire.applications[0].application.has_value(), !c.paused);
    finish_acknowledgement(ack, now);
    // The live budget is the 300 ms of the single scope; with no samples under a pause it is 0.
    EXPECT_EQ(ack.wire.status_budget_ms, c.paused ? 0u : 300u);
    // The setup failure of another game stays.
    EXPECT_EQ(ack.wire.setup_failures.size(), 1u);
  }
}

TEST(FinishAcknowledgement, ReadyApplicationsAgainstTheirScopes) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::chrono::nanoseconds>> scopes;
    std::vector<std::uint32_t> remaining_ms;  // 0xFFFFFFFF: unavailable
    std::uint32_t budget;
  };
  // A deadline 2500 ms away is capped at 1000, and the budget is the longest remaining time: 300
  // and 700 give 700. A scope due at 0 ns makes its game unavailable, while one with 1 ms left is
  // still ready.
  const Case cases[] = {
      {"2.5 s and 300 ms away", {{1, 2500ms}, {2, 300ms}}, {1000, 300}, 1000},
      {"300 and 700 ms", {{1, 300ms}, {2, 700ms}}, {300, 700}, 700},
      {"no scope for the second", {{1, 300ms}}, {300, 0xFFFFFFFF}, 300},
      {"a scope due now", {{1, 0ns}, {2, 1ms}}, {0xFFFFFFFF, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostAcknowledgement ack = plain_acknowledgement(1, 5, kEpoch, std::nullopt);
    ack.wire.applications = {ready("a", 1), ready("b", 2)};
    ack.wire.setup_failures = {at::V1Gen2SetupFailure{"a", 4, {}, {}, 1, {}, {}, {}},
                               at::V1Gen2SetupFailure{"b", 4, {}, {}, 1, {}, {}, {}}};
    // Scopes are found by application key, so a missing entry leaves that game without one.
    for (auto [app, deadline] : c.scopes) ack.scope_samples.push_back(scope(app, deadline));
    finish_acknowledgement(ack);
    ASSERT_EQ(ack.wire.applications.size(), 2u);
    std::vector<std::uint32_t> got{remaining(ack.wire.applications[0]),
                                   remaining(ack.wire.applications[1])};
    EXPECT_EQ(got, c.remaining_ms);
    EXPECT_EQ(ack.wire.status_budget_ms, c.budget);
    // Only the failures of games that are not ready stay.
    std::vector<std::string> failures;
    for (const auto& f : ack.wire.setup_failures) failures.push_back(f.slug);
    std::vector<std::string> expected;
    // The expected failures follow from the sentinel: a game that stays ready loses its setup
    // failure, an unavailable one keeps it.
    if (c.remaining_ms[0] == 0xFFFFFFFF) expected.push_back("a");
    if (c.remaining_ms[1] == 0xFFFFFFFF) expected.push_back("b");
    EXPECT_EQ(failures, expected);
  }
}

TEST(FinishAcknowledgement, RefusalsDiagnosticsAndTheLiveNotice) {
  // A refusal loses its setup failures and notice.
  auto refused = plain_acknowledgement(1, 5, kEpoch, at::V1Gen2Refusal::no_session);
  refused.wire.setup_failures = {at::V1Gen2SetupFailure{}};
  refused.wire.unavailable_games = {"x"};
  refused.wire.notice = at::V1Gen2Notice{};
  // Gives the notice content, so that its loss below comes from the refusal and not from the
  // dropping of empty notices.
  refused.wire.notice->direct_pending = true;
  finish_acknowledgement(refused);
  EXPECT_TRUE(refused.wire.setup_failures.empty());
  EXPECT_TRUE(refused.wire.unavailable_games.empty());
  EXPECT_FALSE(refused.wire.notice.has_value());

  // Diagnostics go out only while their scope is within its stop grace.
  for (bool grace : {true, false}) {
    auto ack = plain_acknowledgement(1, 5, kEpoch, std::nullopt);
    ack.wire.diagnostics = at::V1Gen2DiagnosticPage{};
    auto d = std::make_shared<FakeDiagnosticScope>();
    d->grace = grace;
    ack.diagnostic_scope = d;
    finish_acknowledgement(ack);
    // Outside the grace the page is taken out and a refusal takes its place, so exactly one of the
    // two is present.
    EXPECT_EQ(ack.wire.diagnostics.has_value(), grace);
    EXPECT_EQ(ack.wire.refusal.has_value(), !grace);
  }
  // A page that names no scope cannot be shown to be within a grace, and is refused too.
  auto orphan = plain_acknowledgement(1, 5, kEpoch, std::nullopt);
  orphan.wire.diagnostics = at::V1Gen2DiagnosticPage{};
  finish_acknowledgement(orphan);
  EXPECT_EQ(orphan.wire.refusal, at::V1Gen2Refusal::request_refused);

  // Live routes and metrics fill the notice; a notice left empty is dropped.
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::chrono::seconds metrics_age;
    bool routes;
    std::size_t quality;
    bool notice;
  };
  // Metrics 3 s old still count and 4 s old ones do not, so the limit lies between. A negative
  // age, a sample stamped 5 s ahead of now, is accepted.
  const Case cases[] = {{"fresh metrics and routes", 3s, true, 1, true},
                        {"metrics too old", 4s, false, 0, false},
                        {"metrics in the future", -5s, false, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ack = plain_acknowledgement(1, 5, kEpoch, std::nullopt);
    ack.wire.applications = {ready("a", 1)};
    ack.wire.notice = at::V1Gen2Notice{};
    // An entry left from before: finishing replaces the list, so fresh metrics give one entry, not
    // two, and old metrics give none.
    ack.wire.notice->relay_quality = {at::V1Gen2RelayQuality{"stale", {}}};
    auto s = scope(1, 500ms);
    s->metrics = ScopeSampleView::Metrics{{20, 2, 1}, now - c.metrics_age};
    if (c.routes) s->routes = at::V1Gen2MapDestination{7, {}, {"r1"}, {}};
    ack.scope_samples = {s};
    // The same now dates the metrics and finishes the acknowledgement, which keeps the ages exact
    // at the limit.
    finish_acknowledgement(ack, now);
    ASSERT_EQ(ack.wire.notice.has_value(), c.notice);
    if (!c.notice) continue;
    EXPECT_EQ(ack.wire.notice->relay_quality.size(), c.quality);
    // Routes are filed under the game's slug, found through the scope's application key.
    EXPECT_EQ(ack.wire.notice->udp_routes.count("a"), c.routes ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
