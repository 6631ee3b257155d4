// The applications a status names: a routed game is ready once its published scope holds its
// grant, with the figures the acknowledgement's finishing then bounds by the grant's time left.
#include "status_applications.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>

#include "acknowledgement_assembly.hpp"
#include "support/status_acknowledgement.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_native_status.hpp"
#include "v1_client_service/scope_port_double.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;

struct Published {
  std::shared_ptr<Gen2Scope> scope;
  std::shared_ptr<base::Broadcast<bool>::Sender> retired =
      std::make_shared<base::Broadcast<bool>::Sender>(false);

  explicit Published(std::uint64_t number, std::chrono::nanoseconds grant = 1h)
      : scope(std::make_shared<Gen2Scope>(number)) {
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    scope->application_digest.fill(static_cast<std::uint8_t>(number));
    record_scope_grant(*scope, std::chrono::steady_clock::now() + grant,
                       std::chrono::steady_clock::now(), 3);
  }
  RegisteredScope entry(std::optional<std::string> game) const {
    RegisteredScope registered{scope, retired->subscribe()};
    registered.application = scope->application_digest;
    if (game) registered.game = ScopeGameName{*game, 41};
    return registered;
  }
};

const at::V1Gen2TcpReadyRestartRequired* ready_of(const at::V1Gen2ApplicationStatus& app) {
  return std::get_if<at::V1Gen2TcpReadyRestartRequired>(&app.status.value);
}

TEST(StatusApplications, APublishedGameIsReadyWithItsScopesFiguresBoundedByItsGrant) {
  Published alpha(7);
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
  ready = ready_of(ack.wire.applications[0]);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->remaining_ms, 1000u);
  EXPECT_EQ(ack.wire.status_budget_ms, 1000u);
}

TEST(StatusApplications, AGrantNearItsEndBoundsTheBudgetAndAStoppedScopeTurnsUnavailable) {
  Published near(3, 400ms);
  auto ack = testing_support::finished_status_acknowledgement(
      status_applications({"alpha"}, {near.entry("alpha")}));
  const auto* ready = ready_of(ack.wire.applications.at(0));
  ASSERT_NE(ready, nullptr);
  EXPECT_GT(ready->remaining_ms, 0u);
  EXPECT_LE(ready->remaining_ms, 400u);
  EXPECT_EQ(ack.wire.status_budget_ms, ready->remaining_ms);

  // The scope stops between the status and its finishing.
  Published stopping(4);
  auto built = status_applications({"alpha"}, {stopping.entry("alpha")});
  request_scope_stop(*stopping.scope);
  ack = testing_support::finished_status_acknowledgement(std::move(built));
  EXPECT_EQ(ready_of(ack.wire.applications.at(0)), nullptr);
  EXPECT_EQ(ack.wire.status_budget_ms, 0u);
}

TEST(StatusApplications, OnlyALiveGrantedScopeNamedForTheGameMakesItReady) {
  struct Case {
    const char* what;
    std::function<void(Published&)> change;
    std::optional<std::string> game;
  };
  const std::vector<Case> cases{
      {"a scope not named yet", [](Published&) {}, std::nullopt},
      {"another game's scope", [](Published&) {}, "beta"},
      {"a stopping scope", [](Published& p) { request_scope_stop(*p.scope); }, "alpha"},
      {"a retired scope", [](Published& p) { p.retired->send(true); }, "alpha"},
      {"a lapsed grant",
       [](Published& p) {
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
    EXPECT_TRUE(built.samples.empty()) << c.what;
  }
}

TEST(StatusApplications, AGameIsNamedOnceByItsOnlyLiveScopeTree) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> scopes;  // number, application
    std::optional<std::uint64_t> ready;
  };
  const std::vector<Case> cases{
      {"a stopped scope before a live one", {{1, 1}, {2, 2}}, 2},
      {"two live scopes of different applications", {{2, 2}, {3, 3}}, std::nullopt},
      {"both families of one application", {{2, 2}, {3, 2}}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Published>> held;
    std::vector<RegisteredScope> entries;
    for (const auto& [number, application] : c.scopes) {
      held.push_back(std::make_unique<Published>(number));
      held.back()->scope->application_digest.fill(application);
      if (number == 1) request_scope_stop(*held.back()->scope);
      entries.push_back(held.back()->entry("alpha"));
    }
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
    EXPECT_EQ(built.samples.size(), 1u) << c.what;
  }
}

TEST(StatusApplications, AScopeWhoseSampleIsDueWithinAMillisecondIsNotSampled) {
  // Its grant still holds, but no whole millisecond is left to report.
  Published due(6, 900us);
  Published later(7, 2500ms);
  auto built = status_applications({"alpha", "beta"}, {due.entry("alpha"), later.entry("beta")});
  EXPECT_EQ(ready_of(built.applications.at(0)), nullptr);
  ASSERT_EQ(built.samples.size(), 1u);
  EXPECT_EQ(built.samples[0]->application(), later.scope->application_digest);
  auto ack = testing_support::finished_status_acknowledgement(std::move(built));
  ASSERT_NE(ready_of(ack.wire.applications.at(1)), nullptr);
  EXPECT_EQ(ready_of(ack.wire.applications.at(1))->remaining_ms, 1000u);
}

// The status read from the driver: each scope of the ready game's family sampled in turn, the
// tree giving the game its UDP guard and, in the live notice, the relay metrics and route entry
// its UDP worker published, each only while at most 3 s old.
TEST(StatusApplications, TheFamilysDriverSamplesGiveTheGuardTheRelayQualityAndTheRoutes) {
  using Submitted = base::Result<ScopeGrantStatus, ServiceError>;
  const at::V1Gen2RelayMetrics metrics{31, std::nullopt, 4};
  struct Case {
    const char* what;
    std::function<void(Gen2Scope& first, Gen2Scope& second)> change;
    std::optional<std::uint64_t> refused;  // the scope the driver refuses
    bool ready;
    at::V1Gen2UdpGuard guard;
    std::size_t quality;
    std::size_t routes;
  };
  const auto guarded = at::V1Gen2UdpGuard::guard_present_bounded;
  const auto unguarded = at::V1Gen2UdpGuard::unknown_unprotected;
  const std::vector<Case> cases{
      {"sampled, guarded, fresh", [](Gen2Scope&, Gen2Scope&) {}, std::nullopt, true, guarded, 1, 1},
      {"no UDP worker started", [](Gen2Scope& a, Gen2Scope&) { a.udp_started.send(false); },
       std::nullopt, true, unguarded, 1, 1},
      {"published 3.5 s ago",
       [&](Gen2Scope& a, Gen2Scope&) {
         record_scope_udp_quality(a, metrics, std::chrono::system_clock::now() - 3500ms);
         publish_scope_udp_remotes(a, {{{"exit-a"}, kNoUdpPathQuality, std::nullopt, 1}},
                                   std::chrono::steady_clock::now() - 3500ms);
       },
       std::nullopt, true, guarded, 0, 0},
      {"the other family refused by the driver", [](Gen2Scope&, Gen2Scope&) {}, 3, false, unguarded,
       0, 0},
      {"a family scope missing",
       [](Gen2Scope& a, Gen2Scope& b) { a.family_scope_count = b.family_scope_count = 3; },
       std::nullopt, false, unguarded, 0, 0},
  };
  // The runner outlives the pool's jobs: a read's last wake holds the runner's strands.
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  for (const auto& c : cases) {
    Published first(2), second(3);
    for (auto* p : {&first, &second}) {
      p->scope->application_digest.fill(2);
      p->scope->family_scope_count = 2;
    }
    first.scope->udp_started.send(true);
    record_scope_udp_quality(*first.scope, metrics, std::chrono::system_clock::now());
    publish_scope_udp_remotes(*first.scope, {{{"exit-a"}, kNoUdpPathQuality, 9, 1}});
    c.change(*first.scope, *second.scope);

    ScopeStatusReader reader;
    reader.blocking = [&pool](std::function<void()> job) {
      boost::asio::post(pool, std::move(job));
      return true;
    };
    std::vector<std::uint64_t> asked;
    reader.submit = [&](Gen2Scope& scope) -> Submitted {
      asked.push_back(scope.number);
      if (c.refused == scope.number) return base::fail(ServiceError::message("refused"));
      return ScopeGrantStatus{scope.number, 7, 3, std::chrono::steady_clock::now() + 10s};
    };
    ApplicationEnrollment enrollment;
    enrollment.scope_table.emplace(enrollment_key(first.scope->application_digest, 4),
                                   first.entry("alpha"));
    enrollment.scope_table.emplace(enrollment_key(second.scope->application_digest, 6),
                                   second.entry("alpha"));
    const auto ack = testing_support::sampled_status_acknowledgement(
        io, status_applications({"alpha"}, {first.entry("alpha"), second.entry("alpha")}),
        enrollment, reader);
    const auto* ready = ready_of(ack.wire.applications.at(0));
    ASSERT_EQ(ready != nullptr, c.ready) << c.what;
    if (!c.ready) continue;
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 3})) << c.what;
    EXPECT_EQ(ready->udp_guard, c.guard) << c.what;
    const std::size_t quality = ack.wire.notice ? ack.wire.notice->relay_quality.size() : 0;
    const std::size_t routes = ack.wire.notice ? ack.wire.notice->udp_routes.size() : 0;
    EXPECT_EQ(quality, c.quality) << c.what;
    EXPECT_EQ(routes, c.routes) << c.what;
    if (quality) {
      EXPECT_EQ(ack.wire.notice->relay_quality[0].metrics, metrics) << c.what;
    }
    if (routes) {
      const auto& route = ack.wire.notice->udp_routes.at("alpha");
      EXPECT_EQ(route.relays, std::vector<std::string>{"exit-a"}) << c.what;
      EXPECT_EQ(route.direct_icmp_ms, std::optional<std::uint16_t>(9)) << c.what;
      EXPECT_FALSE(route.relay_metrics) << c.what;
    }
  }
  pool.join();
}

// The driver reads of every application the owner enrolled run at once: each read here is
// answered only once the other has been asked too, so reads made one after another would leave
// the first game without its sample. Another owner's application is not read.
TEST(StatusApplications, EveryApplicationOfTheOwnerIsReadFromTheDriverAtOnce) {
  using Submitted = base::Result<ScopeGrantStatus, ServiceError>;
  Published alpha(2), beta(3), other(4);
  for (auto* p : {&alpha, &beta, &other}) p->scope->family_scope_count = 1;
  auto owner = std::make_shared<LockedAccountSession>();
  ApplicationEnrollment enrollment;
  for (auto* p : {&alpha, &beta}) {
    auto entry = p->entry(p == &alpha ? "alpha" : "beta");
    entry.session = owner;
    enrollment.scope_table.emplace(enrollment_key(p->scope->application_digest, 4), entry);
  }
  enrollment.scope_table.emplace(enrollment_key(other.scope->application_digest, 4),
                                 other.entry("other"));

  boost::asio::io_context io;
  boost::asio::thread_pool pool(3);
  ScopeStatusReader reader;
  reader.blocking = [&pool](std::function<void()> job) {
    boost::asio::post(pool, std::move(job));
    return true;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::uint64_t> asked;
  reader.submit = [&](Gen2Scope& scope) -> Submitted {
    std::unique_lock lock(mutex);
    asked.push_back(scope.number);
    arrived.notify_all();
    if (!arrived.wait_for(lock, 2s, [&] { return asked.size() >= 2; })) {
      return base::fail(ServiceError::message("read alone"));
    }
    return ScopeGrantStatus{scope.number, 7, 3, std::chrono::steady_clock::now() + 10s};
  };
  auto built = status_applications({"alpha", "beta"}, {alpha.entry("alpha"), beta.entry("beta")});
  boost::asio::co_spawn(io, sample_status_families(built, enrollment, owner, reader),
                        boost::asio::detached);
  io.run();
  pool.join();

  auto ack = testing_support::finished_status_acknowledgement(std::move(built));
  EXPECT_NE(ready_of(ack.wire.applications.at(0)), nullptr);
  EXPECT_NE(ready_of(ack.wire.applications.at(1)), nullptr);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 3}));
}

// The status takes the families as the scope port sampled them: the scope it names is the tree
// (its guard the game's), the family's other scope its child, and an application whose family
// could not be read keeps no sample, so it is unavailable once finished.
TEST(StatusApplications, TheNamedScopeOfTheSampledFamilyIsTheTreeAndAnUnreadFamilyHasNoSample) {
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
  ScopePortDouble port;
  port.families = {
      {named.scope->application_digest,
       FamilyNativeStatus{sample_of(other, false), {sample_of(named, true)}}},
      {beta.scope->application_digest, std::nullopt},
  };
  auto built = status_applications({"alpha", "beta"}, {named.entry("alpha"), beta.entry("beta")});
  ASSERT_EQ(built.samples.size(), 2u);
  ApplicationEnrollment enrollment;
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        sample_status_families(built, enrollment, nullptr, ScopeStatusReader{}, port),
                        boost::asio::detached);
  io.run();
  EXPECT_EQ(port.samples_taken, 1u);
  ASSERT_EQ(built.samples.size(), 1u);
  EXPECT_TRUE(built.samples[0]->children_sampled());

  auto ack = testing_support::finished_status_acknowledgement(std::move(built));
  const auto* ready = ready_of(ack.wire.applications.at(0));
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->scope, 3u);
  EXPECT_EQ(ready->udp_guard, at::V1Gen2UdpGuard::guard_present_bounded);
  EXPECT_EQ(ready_of(ack.wire.applications.at(1)), nullptr);
}

}  // namespace
}  // namespace quorvan::v1_client_service
