// The applications a status names: a routed game is ready once its published scope holds its
// grant, with the figures the acknowledgement's finishing then bounds by the grant's time left.
#include "status_applications.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acknowledgement_assembly.hpp"
#include "support/status_acknowledgement.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/scope_port_double.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;

// A scope with a recorded grant and the sending side of the retired flag it is registered with.
// Its number also fills the digest, so two scopes of different numbers belong to different
// applications until a test overwrites the digest.
struct Published {
  std::shared_ptr<Gen2Scope> scope;
  std::shared_ptr<base::Broadcast<bool>::Sender> retired =
      std::make_shared<base::Broadcast<bool>::Sender>(false);

  explicit Published(std::uint64_t number, std::chrono::nanoseconds grant = 1h)
      : scope(std::make_shared<Gen2Scope>(number)) {
    // An hour ahead, so that the grant's length is what varies between tests and not this
    // deadline.
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    scope->application_digest.fill(static_cast<std::uint8_t>(number));
    // The final 3 is the sequence that the first test reads back as grant_sequence.
    record_scope_grant(*scope, std::chrono::steady_clock::now() + grant,
                       std::chrono::steady_clock::now(), 3);
  }
  // Copies the digest as it is now, so a test that changes the digest must do so before calling
  // this. Without a game the entry stays unnamed; with one, 41 comes back as the policy
  // generation.
  RegisteredScope entry(std::optional<std::string> game) const {
    RegisteredScope registered{scope, retired->subscribe()};
    registered.application = scope->application_digest;
    if (game) registered.game = ScopeGameName{*game, 41};
    return registered;
  }
};

// Null means the application has some other status, which the tests read as not ready. The pointer
// leads into `app`, so it must be fetched again once the status has been moved or replaced.
const at::V1Gen2TcpReadyRestartRequired* ready_of(const at::V1Gen2ApplicationStatus& app) {
  return std::get_if<at::V1Gen2TcpReadyRestartRequired>(&app.status.value);
}

TEST(StatusApplications, APublishedGameIsReadyWithItsScopesFiguresBoundedByItsGrant) {
  Published alpha(7);
  // Two games are asked for but one scope is registered, so the answer has to follow the requested
  // names and not the registered scopes.
  auto built = status_applications({"alpha", "beta"}, {alpha.entry("alpha")});
  ASSERT_EQ(built.applications.size(), 2u);
  const auto* ready = ready_of(built.applications[0]);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(built.applications[0].slug, "alpha");
  EXPECT_EQ(ready->scope, 7u);
  EXPECT_EQ(ready->policy_generation, 41u);
  EXPECT_EQ(ready->grant_sequence, 3u);
  EXPECT_EQ(built.applications[0].application, alpha.scope->application_digest);
  // A game whose router published nothing yet is named, unavailable.
  EXPECT_EQ(built.applications[1].slug, "beta");
  EXPECT_EQ(ready_of(built.applications[1]), nullptr);
  EXPECT_FALSE(built.applications[1].application);

  auto ack = testing_support::finished_status_acknowledgement(std::move(built));
  // Finishing took `built` by move, so the earlier pointer no longer serves and is looked up in
  // the acknowledgement.
  ready = ready_of(ack.wire.applications[0]);
  ASSERT_NE(ready, nullptr);
  // The grant has about an hour left, yet 1000 is reported: the remaining time is capped at one
  // second, and the budget follows it.
  EXPECT_EQ(ready->remaining_ms, 1000u);
  EXPECT_EQ(ack.wire.status_budget_ms, 1000u);
}

TEST(StatusApplications, AGrantNearItsEndBoundsTheBudgetAndAStoppedScopeTurnsUnavailable) {
  // 400 ms lies below the one-second cap, so here the grant itself sets the figure.
  Published near(3, 400ms);
  auto ack = testing_support::finished_status_acknowledgement(
      status_applications({"alpha"}, {near.entry("alpha")}));
  const auto* ready = ready_of(ack.wire.applications.at(0));
  ASSERT_NE(ready, nullptr);
  EXPECT_GT(ready->remaining_ms, 0u);
  // A range rather than an exact value, because part of the 400 ms passes while the test runs.
  EXPECT_LE(ready->remaining_ms, 400u);
  // With a single ready game the budget is that game's remaining time.
  EXPECT_EQ(ack.wire.status_budget_ms, ready->remaining_ms);

  // The scope stops between the status and its finishing.
  Published stopping(4);
  auto built = status_applications({"alpha"}, {stopping.entry("alpha")});
  // The stop must come after the status is built: the game was ready then, so the result below
  // shows that finishing looks at the scope again.
  request_scope_stop(*stopping.scope);
  ack = testing_support::finished_status_acknowledgement(std::move(built));
  EXPECT_EQ(ready_of(ack.wire.applications.at(0)), nullptr);
  // With no ready game left there is no time to budget.
  EXPECT_EQ(ack.wire.status_budget_ms, 0u);
}

TEST(StatusApplications, OnlyALiveGrantedScopeNamedForTheGameMakesItReady) {
  struct Case {
    const char* what;
    std::function<void(Published&)> change;
    std::optional<std::string> game;
  };
  // Each row spoils one condition of a scope that would otherwise make alpha ready: the first two
  // its name, the others its state or its grant.
  const std::vector<Case> cases{
      {"a scope not named yet", [](Published&) {}, std::nullopt},
      {"another game's scope", [](Published&) {}, "beta"},
      {"a stopping scope", [](Published& p) { request_scope_stop(*p.scope); }, "alpha"},
      {"a retired scope", [](Published& p) { p.retired->send(true); }, "alpha"},
      {"a lapsed grant",
       [](Published& p) {
         // Moves the grant's deadline into the past without stopping or retiring the scope, so the
         // lapse alone has to make the game unavailable.
         p.scope->grant_deadline.send(std::chrono::steady_clock::now() - 1ms);
       },
       "alpha"},
  };
  for (const auto& c : cases) {
    Published p(5);
    c.change(p);
    auto built = status_applications({"alpha"}, {p.entry(c.game)});
    ASSERT_EQ(built.applications.size(), 1u) << c.what;
    EXPECT_EQ(ready_of(built.applications[0]), nullptr) << c.what;
    EXPECT_FALSE(built.applications[0].application) << c.what;
    // A scope that is turned down leaves no sample behind either, so a later step has nothing to
    // read for it.
    EXPECT_TRUE(built.samples.empty()) << c.what;
  }
}

TEST(StatusApplications, AGameIsNamedOnceByItsOnlyLiveScopeTree) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> scopes;  // number, application
    std::optional<std::uint64_t> ready;
  };
  // The digest decides, not the number. Scopes 2 and 3 with digest 2 are one application, reported
  // under the first entry, scope 2; with digests 2 and 3 the game is ambiguous and so unavailable.
  // The stopped scope 1 does not count, so it causes no ambiguity.
  const std::vector<Case> cases{
      {"a stopped scope before a live one", {{1, 1}, {2, 2}}, 2},
      {"two live scopes of different applications", {{2, 2}, {3, 3}}, std::nullopt},
      {"both families of one application", {{2, 2}, {3, 2}}, 2},
  };
  for (const auto& c : cases) {
    // Keeps the scopes and the senders of their retired flags alive while the entries subscribed
    // to them are in use.
    std::vector<std::unique_ptr<Published>> held;
    std::vector<RegisteredScope> entries;
    for (const auto& [number, application] : c.scopes) {
      held.push_back(std::make_unique<Published>(number));
      // Replaces the digest made from the number, and has to come before entry() copies it.
      held.back()->scope->application_digest.fill(application);
      if (number == 1) request_scope_stop(*held.back()->scope);
      entries.push_back(held.back()->entry("alpha"));
    }
    // The same name is asked for twice and must be answered once.
    auto built = status_applications({"alpha", "alpha"}, entries);
    ASSERT_EQ(built.applications.size(), 1u) << c.what;
    const auto* ready = ready_of(built.applications[0]);
    if (!c.ready) {
      EXPECT_EQ(ready, nullptr) << c.what;
      EXPECT_FALSE(built.applications[0].application) << c.what;
      EXPECT_TRUE(built.samples.empty()) << c.what;
      continue;
    }
    ASSERT_NE(ready, nullptr) << c.what;
    EXPECT_EQ(ready->scope, *c.ready) << c.what;
    // Two scopes of one application still give one sample.
    EXPECT_EQ(built.samples.size(), 1u) << c.what;
  }
}

TEST(StatusApplications, AScopeWhoseSampleIsDueWithinAMillisecondIsNotSampled) {
  // Its grant still holds, but no whole millisecond is left to report.
  Published due(6, 900us);
  // More than the one-second cap, so 1000 is expected at the end even though some time passes
  // first.
  Published later(7, 2500ms);
  auto built = status_applications({"alpha", "beta"}, {due.entry("alpha"), later.entry("beta")});
  EXPECT_EQ(ready_of(built.applications.at(0)), nullptr);
  // Samples do not run parallel to applications: alpha has none, so beta's sample is at index 0
  // while beta's application is at index 1.
  ASSERT_EQ(built.samples.size(), 1u);
  EXPECT_EQ(built.samples[0]->application(), later.scope->application_digest);
  auto ack = testing_support::finished_status_acknowledgement(std::move(built));
  ASSERT_NE(ready_of(ack.wire.applications.at(1)), nullptr);
  EXPECT_EQ(ready_of(ack.wire.applications.at(1))->remaining_ms, 1000u);
}

// The status takes its figures from the tree of the family the port sampled: the tree's guard is
// the game's, and the live notice carries the relay metrics its UDP worker measured at most 3 s
// ago and the fresh route entries the port reads of the tree. A family the port could not sample
// leaves the game unavailable. (How the wing samples the families and which entries are fresh:
// scope_status_sampling_test.)
TEST(StatusApplications, TheSampledTreeGivesTheGuardTheRelayQualityAndTheRoutes) {
  const at::V1Gen2RelayMetrics metrics{31, std::nullopt, 4};
  // The 9 comes back as the route's direct_icmp_ms, and the missing path quality as a route
  // without relay metrics.
  const UdpRemoteSummary entry{{"exit-a"}, kNoUdpPathQuality, 9, 1};
  struct Case {
    const char* what;
    bool sampled;
    bool guard;
    std::chrono::system_clock::duration measured_ago;
    std::vector<UdpRemoteSummary> fresh;  // what the port reads of the tree
    at::V1Gen2UdpGuard expected_guard;
    std::size_t quality;
    std::size_t routes;
  };
  const auto guarded = at::V1Gen2UdpGuard::guard_present_bounded;
  const auto unguarded = at::V1Gen2UdpGuard::unknown_unprotected;
  // At 3.5 s the measurement is past the 3 s limit, so its quality is dropped while the game stays
  // ready and guarded. An empty measured_ago is zero, which means measured just now.
  const std::vector<Case> cases{
      {"sampled, guarded, fresh", true, true, {}, {entry}, guarded, 1, 1},
      {"no UDP worker started", true, false, {}, {entry}, unguarded, 1, 1},
      {"published 3.5 s ago", true, true, 3500ms, {}, guarded, 0, 0},
      {"the family not sampled", false, false, {}, {}, unguarded, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Published first(2), second(3);
    // One digest for both makes them two scopes of one application instead of an ambiguous pair.
    for (auto* p : {&first, &second}) p->scope->application_digest.fill(2);
    auto port = std::make_shared<ScopePortDouble>();
    // Ten seconds here and in the samples' own status, so no row turns unavailable because time
    // ran out.
    port->tree_deadline = std::chrono::nanoseconds(10s);
    port->tree_current = true;
    port->tree_routes = c.fresh;
    // Left empty, it stands for a family the port could not sample.
    std::optional<FamilyNativeStatus> family;
    if (c.sampled) {
      auto sample_of = [](const Published& p) {
        ScopeNativeSample sample;
        sample.state = 1;
        sample.scope = p.scope;
        sample.application = p.scope->application_digest;
        sample.status =
            ScopeGrantStatus{p.scope->number, 7, 3, std::chrono::steady_clock::now() + 10s};
        return sample;
      };
      family = FamilyNativeStatus{sample_of(first), {sample_of(second)}};
      // The guard and the measurement are set on the family's first sample alone, since alpha's
      // first entry makes that scope the tree.
      family->first.udp_guard = c.guard;
      family->first.udp.quality = metrics;
      family->first.udp.measured = std::chrono::system_clock::now() - c.measured_ago;
    }
    port->families = {{first.scope->application_digest, family}};
    auto built = status_applications({"alpha"}, {first.entry("alpha"), second.entry("alpha")});
    auto registry = scope_wing_port()->open_registry({}, kControllerShutdownBudget);
    boost::asio::io_context io;
    boost::asio::co_spawn(io,
                          sample_status_families(built, registry->application_enrollment(),
                                                 nullptr, ScopeStatusReader{}, port),
                          boost::asio::detached);
    // Sampling changes `built` in place, so it has to finish before `built` is moved on. The spawn
    // is detached, so its effects are seen just in `built` and in what the port recorded.
    io.run();
    const auto ack = testing_support::finished_status_acknowledgement(std::move(built), true);
    const auto* ready = ready_of(ack.wire.applications.at(0));
    ASSERT_EQ(ready != nullptr, c.sampled);
    if (!c.sampled) continue;
    // The tree was read through the port: its deadline and routes, and, for a guarded tree,
    // whether its child was sampled.
    EXPECT_FALSE(port->deadlines_read.empty());
    EXPECT_EQ(!port->currents_read.empty(), c.guard);
    EXPECT_FALSE(port->routes_read.empty());
    EXPECT_EQ(ready->udp_guard, c.expected_guard);
    // An absent notice counts as zero entries, so rows that expect nothing hold with or without
    // one.
    const std::size_t quality = ack.wire.notice ? ack.wire.notice->relay_quality.size() : 0;
    const std::size_t routes = ack.wire.notice ? ack.wire.notice->udp_routes.size() : 0;
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(routes, c.routes);
    if (quality) {
      EXPECT_EQ(ack.wire.notice->relay_quality[0].metrics, metrics);
    }
    if (routes) {
      const auto& route = ack.wire.notice->udp_routes.at("alpha");
      EXPECT_EQ(route.relays, std::vector<std::string>{"exit-a"});
      EXPECT_EQ(route.direct_icmp_ms, std::optional<std::uint16_t>(9));
      EXPECT_FALSE(route.relay_metrics);
    }
  }
}

// The status takes the families as the scope port sampled them: the scope it names is the tree
// (its guard the game's), the family's other scope its child, and an application whose family
// could not be read keeps no sample, so it is unavailable once finished.
TEST(StatusApplications, TheNamedScopeOfTheSampledFamilyIsTheTreeAndAnUnreadFamilyHasNoSample) {
  // `other` and `named` share digest 2 and form one family; beta keeps digest 4 and is an
  // application of its own.
  Published other(2), named(3), beta(4);
  for (auto* p : {&other, &named}) p->scope->application_digest.fill(2);
  auto sample_of = [](const Published& p, bool guard) {
    ScopeNativeSample sample;
    sample.state = 1;
    sample.scope = p.scope;
    sample.application = p.scope->application_digest;
    sample.status = ScopeGrantStatus{p.scope->number, 7, 3, std::chrono::steady_clock::now() + 10s};
    sample.udp_guard = guard;
    return sample;
  };
  auto port = std::make_shared<ScopePortDouble>();
  // The trees' deadlines and children are the port's to read.
  port->tree_deadline = std::chrono::nanoseconds(10s);
  port->tree_current = true;
  // The named scope is deliberately not the family's first sample, and it alone carries the guard,
  // so taking the tree by position would give scope 2 and no guard. Beta's empty entry is the
  // family that could not be read.
  port->families = {
      {named.scope->application_digest,
       FamilyNativeStatus{sample_of(other, false), {sample_of(named, true)}}},
      {beta.scope->application_digest, std::nullopt},
  };
  auto built = status_applications({"alpha", "beta"}, {named.entry("alpha"), beta.entry("beta")});
  // Both games hold a sample before the families are read; afterwards beta's has been removed and
  // one is left.
  ASSERT_EQ(built.samples.size(), 2u);
  auto registry = scope_wing_port()->open_registry({}, kControllerShutdownBudget);
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        sample_status_families(built, registry->application_enrollment(), nullptr,
                                               ScopeStatusReader{}, port),
                        boost::asio::detached);
  io.run();
  // One call to the port covers both applications.
  EXPECT_EQ(port->samples_taken, 1u);
  ASSERT_EQ(built.samples.size(), 1u);
  EXPECT_TRUE(built.samples[0]->children_sampled());
  // The named scope's sample is the tree: its child is the family's other scope.
  EXPECT_EQ(port->currents_read, (std::vector<ApplicationDigest>{other.scope->application_digest}));

  auto ack = testing_support::finished_status_acknowledgement(std::move(built));
  const auto* ready = ready_of(ack.wire.applications.at(0));
  ASSERT_NE(ready, nullptr);
  // Number 3 is the named scope's, although scope 2 came first in the family.
  EXPECT_EQ(ready->scope, 3u);
  EXPECT_EQ(ready->udp_guard, at::V1Gen2UdpGuard::guard_present_bounded);
  EXPECT_EQ(ready_of(ack.wire.applications.at(1)), nullptr);
}

}  // namespace
}  // namespace quorvan::v1_client_service
