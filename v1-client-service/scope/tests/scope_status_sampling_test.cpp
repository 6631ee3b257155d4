// An owner's families sampled through the wing's port: every application the owner enrolled is
// read from the driver at once, each family's scopes in turn, the samples carrying the guard and
// what the scopes' UDP workers published.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "scope_native_status.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/udp_remote_table.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Submitted = base::Result<ScopeGrantStatus, ServiceError>;

// A scope of application `app` with a grant an hour long, registered for `owner`.
struct Enrolled {
  std::shared_ptr<Gen2Scope> scope;
  base::Broadcast<bool>::Sender retired{false};

  Enrolled(std::uint64_t number, std::uint8_t app, std::uint64_t family_count)
      : scope(std::make_shared<Gen2Scope>(number)) {
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    scope->application_digest.fill(app);
    scope->family_scope_count = family_count;
    record_scope_grant(*scope, std::chrono::steady_clock::now() + 1h,
                       std::chrono::steady_clock::now(), 3);
  }
  RegisteredScope entry(std::shared_ptr<LockedAccountSession> owner) const {
    RegisteredScope registered{scope, retired.subscribe(), std::move(owner)};
    registered.application = scope->application_digest;
    return registered;
  }
};

// The samples the port answers for `owner`, its reads on a pool `io` outlives.
struct SamplingRig {
  asio::io_context io;
  asio::thread_pool pool{3};
  ApplicationEnrollment enrollment;
  ~SamplingRig() { pool.join(); }

  void enroll(const Enrolled& e, std::uint8_t family_kind,
              std::shared_ptr<LockedAccountSession> owner) {
    enrollment.scope_table.emplace(enrollment_key(e.scope->application_digest, family_kind),
                                   e.entry(std::move(owner)));
  }
  ScopeStatusReader reader(ScopeStatusSubmission submit) {
    ScopeStatusReader r;
    r.blocking = [this](std::function<void()> job) {
      asio::post(pool, std::move(job));
      return true;
    };
    r.submit = std::move(submit);
    return r;
  }
  std::vector<FamilySample> sample(std::shared_ptr<LockedAccountSession> owner,
                                   ScopeStatusReader reader) {
    std::vector<FamilySample> out;
    auto port = scope_wing_port();
    auto sampling = [&]() -> asio::awaitable<void> {
      out = co_await port->sample_families(enrollment, std::move(owner), std::move(reader));
    };
    io.restart();
    asio::co_spawn(io, sampling(), asio::detached);
    io.run();
    return out;
  }
};

const FamilySample* family_of(const std::vector<FamilySample>& samples, std::uint8_t app) {
  ApplicationDigest digest;
  digest.fill(app);
  auto found = std::find_if(samples.begin(), samples.end(),
                            [&](const FamilySample& s) { return s.digest == digest; });
  return found == samples.end() ? nullptr : &*found;
}

// Each scope of a family sampled in turn: the first gives the family its UDP guard and carries
// the relay metrics and route entries its UDP worker published, which count as fresh only while
// at most 3 s old. A family the driver refuses a scope of, or one missing a scope, is not sampled.
TEST(ScopeStatusSampling, EachScopeOfTheFamilyIsSampledInTurnWithWhatItsUdpWorkerPublished) {
  const UdpPathQuality metrics{31, std::nullopt, 4};
  struct Case {
    const char* what;
    std::function<void(Gen2Scope& first, Gen2Scope& second)> change;
    std::optional<std::uint64_t> refused;  // the scope the driver refuses
    bool sampled;
    bool guard;
    std::size_t routes;
  };
  const std::vector<Case> cases{
      {"sampled, guarded, fresh", [](Gen2Scope&, Gen2Scope&) {}, std::nullopt, true, true, 1},
      {"no UDP worker started", [](Gen2Scope& a, Gen2Scope&) { a.udp_started.send(false); },
       std::nullopt, true, false, 1},
      {"published 3.5 s ago",
       [&](Gen2Scope& a, Gen2Scope&) {
         record_scope_udp_quality(a, metrics, std::chrono::system_clock::now() - 3500ms);
         publish_scope_udp_remotes(a, {{{"exit-a"}, kNoUdpPathQuality, std::nullopt, 1}},
                                   std::chrono::steady_clock::now() - 3500ms);
       },
       std::nullopt, true, true, 0},
      {"the other family refused by the driver", [](Gen2Scope&, Gen2Scope&) {}, 3, false, false,
       0},
      {"a family scope missing",
       [](Gen2Scope& a, Gen2Scope& b) { a.family_scope_count = b.family_scope_count = 3; },
       std::nullopt, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SamplingRig rig;
    Enrolled first(2, 2, 2), second(3, 2, 2);
    first.scope->udp_started.send(true);
    record_scope_udp_quality(*first.scope, metrics, std::chrono::system_clock::now());
    publish_scope_udp_remotes(*first.scope, {{{"exit-a"}, kNoUdpPathQuality, 9, 1}});
    c.change(*first.scope, *second.scope);
    rig.enroll(first, 4, nullptr);
    rig.enroll(second, 6, nullptr);
    std::vector<std::uint64_t> asked;
    auto samples = rig.sample(nullptr, rig.reader([&](Gen2Scope& scope) -> Submitted {
      asked.push_back(scope.number);
      if (c.refused == scope.number) return base::fail(ServiceError::message("refused"));
      return ScopeGrantStatus{scope.number, 7, 3, std::chrono::steady_clock::now() + 10s};
    }));
    const auto* family = family_of(samples, 2);
    ASSERT_NE(family, nullptr);
    ASSERT_EQ(family->status.has_value(), c.sampled);
    if (!c.sampled) continue;
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 3}));
    const auto& tree = family->status->first;
    EXPECT_EQ(tree.scope, first.scope);
    ASSERT_EQ(family->status->others.size(), 1u);
    EXPECT_EQ(family->status->others[0].scope, second.scope);
    EXPECT_EQ(tree.udp_guard, c.guard);
    ASSERT_TRUE(tree.udp.quality);
    EXPECT_EQ(*tree.udp.quality, metrics);
    const auto routes = collect_fresh_scope_samples(tree);
    ASSERT_EQ(routes.size(), c.routes);
    if (c.routes) {
      EXPECT_EQ(routes[0].hops, std::vector<std::string>{"exit-a"});
      EXPECT_EQ(routes[0].ping_ms, std::optional<std::uint16_t>(9));
      EXPECT_EQ(routes[0].path_quality, kNoUdpPathQuality);
    }
  }
}

// The driver reads of every application the owner enrolled run at once: each read here is
// answered only once the other has been asked too, so reads made one after another would leave
// the first application without its sample. Another owner's application is not read.
TEST(ScopeStatusSampling, EveryApplicationOfTheOwnerIsReadFromTheDriverAtOnce) {
  SamplingRig rig;
  Enrolled alpha(2, 2, 1), beta(3, 3, 1), other(4, 4, 1);
  auto owner = std::make_shared<LockedAccountSession>();
  rig.enroll(alpha, 4, owner);
  rig.enroll(beta, 4, owner);
  rig.enroll(other, 4, nullptr);
  // The reads run on the reader's blocking pool, where the driver's read blocks its thread, so
  // the two are met by a lock and a condition, not by a lane neither of them runs on.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::uint64_t> asked;
  auto samples = rig.sample(owner, rig.reader([&](Gen2Scope& scope) -> Submitted {
    std::unique_lock lock(mutex);
    asked.push_back(scope.number);
    arrived.notify_all();
    if (!arrived.wait_for(lock, 2s, [&] { return asked.size() >= 2; })) {
      return base::fail(ServiceError::message("read alone"));
    }
    return ScopeGrantStatus{scope.number, 7, 3, std::chrono::steady_clock::now() + 10s};
  }));
  rig.pool.join();
  ASSERT_NE(family_of(samples, 2), nullptr);
  EXPECT_TRUE(family_of(samples, 2)->status);
  ASSERT_NE(family_of(samples, 3), nullptr);
  EXPECT_TRUE(family_of(samples, 3)->status);
  EXPECT_EQ(family_of(samples, 4), nullptr);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 3}));
}

}  // namespace
}  // namespace quorvan::v1_client_service
