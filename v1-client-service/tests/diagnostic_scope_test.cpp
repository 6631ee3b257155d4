#include "v1_client_service/diagnostic_scope.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<std::atomic<std::uint64_t>> current =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  MonotonicClock::time_point t0 = MonotonicClock::time_point{} + 10h;

  std::shared_ptr<DiagnosticScope<int>> scope() {
    auto s = std::make_shared<DiagnosticScope<int>>();
    s->current_configuration = current;
    s->configuration = 1;
    return s;
  }
};

std::vector<int> events_of(DiagnosticScope<int>& scope) {
  std::vector<int> out;
  for (const auto& e : scope.queue.events) out.push_back(e.event);
  return out;
}

TEST(DiagnosticSweep, EventsAgeOutAtWholeTwoMinutes) {
  Fixture f;
  auto scope = f.scope();
  const auto now = f.t0 + 200s;
  scope->record(1, now - 121s);
  scope->record(2, now - 120s);
  scope->record(3, now - 119900ms);
  scope->record(4, now - 1s);
  scope->record(5, now - 130s);  // older but behind a younger event: the front decides
  EXPECT_TRUE(sweep_diagnostic_scope(*scope, now));
  EXPECT_EQ(events_of(*scope), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(scope->queue.expired, 2u);
}

TEST(DiagnosticSweep, LiveScopeWithYoungEventsIsUntouched) {
  Fixture f;
  auto scope = f.scope();
  scope->record(1, f.t0);
  scope->record(2, f.t0 + 5s);
  EXPECT_TRUE(sweep_diagnostic_scope(*scope, f.t0 + 10s));
  EXPECT_EQ(events_of(*scope), (std::vector<int>{1, 2}));
  EXPECT_EQ(scope->queue.expired, 0u);
}

TEST(DiagnosticSweep, StoppedScopeStaysReadableForTwoMinutes) {
  Fixture f;
  struct Case {
    std::chrono::milliseconds since_stop;
    bool kept;
  };
  for (const Case& c : {Case{30s, true}, Case{119999ms, true}, Case{120s, false}}) {
    auto scope = f.scope();
    scope->request_stop(f.t0);
    scope->record(1, f.t0 + c.since_stop - 1s);
    scope->record(2, f.t0 + c.since_stop);
    EXPECT_EQ(sweep_diagnostic_scope(*scope, f.t0 + c.since_stop), c.kept) << c.since_stop.count();
    EXPECT_EQ(scope->queue.events.size(), c.kept ? 2u : 0u);
    EXPECT_EQ(scope->queue.expired, c.kept ? 0u : 2u);
  }
}

TEST(DiagnosticSweep, ReplacedConfigurationEndsTheScopeAtOnce) {
  Fixture f;
  auto scope = f.scope();
  scope->record(1, f.t0);
  f.current->store(2);
  EXPECT_FALSE(sweep_diagnostic_scope(*scope, f.t0));
  EXPECT_EQ(scope->queue.expired, 1u);
}

TEST(DiagnosticSweep, ExpiredCounterSaturates) {
  Fixture f;
  auto scope = f.scope();
  scope->queue.expired = std::numeric_limits<std::uint64_t>::max() - 1;
  for (int i = 0; i < 3; ++i) scope->record(i, f.t0);
  EXPECT_TRUE(sweep_diagnostic_scope(*scope, f.t0 + 1h));
  EXPECT_EQ(scope->queue.expired, std::numeric_limits<std::uint64_t>::max());
  f.current->store(5);
  scope->record(9, f.t0 + 1h);
  EXPECT_FALSE(sweep_diagnostic_scope(*scope, f.t0 + 1h));
  EXPECT_EQ(scope->queue.expired, std::numeric_limits<std::uint64_t>::max());
}

TEST(DiagnosticSweep, QueueKeepsItsNewest256Events) {
  Fixture f;
  auto scope = f.scope();
  for (int i = 0; i < 300; ++i) scope->record(i, f.t0);
  EXPECT_EQ(scope->queue.events.size(), kDiagnosticQueueLimit);
  EXPECT_EQ(scope->queue.events.front().event, 44);
}

TEST(DiagnosticSweep, RegistryDropsExactlyTheEndedScopesInOrder) {
  Fixture f;
  DiagnosticRegistry<int> registry;
  for (int i = 0; i < 4; ++i) registry.scopes.push_back(f.scope());
  auto a = registry.scopes[0], c = registry.scopes[2], d = registry.scopes[3];
  registry.scopes[1]->request_stop(f.t0);
  d->configuration = 0;
  registry.sweep(f.t0 + 120s);
  EXPECT_EQ(registry.scopes, (std::vector{a, c}));
}

}  // namespace
}  // namespace quorvan::v1_client_service
