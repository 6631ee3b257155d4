// A scope's lifecycle against the scripted fake device: its grant follows the account session's
// backend proof through driver grant refreshes, and every reason to stop ends it with its own
// record before the stop path retires it.
#include "v1_client_service/scope_lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "base/async_wait.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/processes/executable_identity.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/rigs/gen2_endpoint_rig.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/direct_lease_start.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/host_port_double.hpp"
#include "v1_client_service/scope_direct_lease.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "v1_client_service/scope_route_binding.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The steady clock, so deadlines made here are not moved by changes to the wall clock.
ScopeInstant now() { return std::chrono::steady_clock::now(); }

// A scope published at the fake driver under a proof 20 s ahead, holding the fence
// on its game executable, with an account session and revision signal of its own.
struct LifecycleRig {
  // Declared first and so destroyed last: the rig's hold on the scope, with its native grant and
  // fence, is let go before the fake device, the io context and the temporary machine.
  testing::EndpointRig rig;
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(11);
  std::shared_ptr<LockedAccountSession> session = std::make_shared<LockedAccountSession>();
  // What the scope asks of its session goes through here; none: a lifecycle without a host.
  std::shared_ptr<HostPortDouble> host = std::make_shared<HostPortDouble>();
  // The scope's subscription starts at 0; a test sends 1 to make the revision differ from the one
  // the scope was set up with.
  base::Broadcast<std::uint64_t>::Sender revision{0};
  base::StopFlag::Sender account_stop{false};
  std::string failure;
  std::uint64_t retirements = 0;

  // The order matters. The deadlines and signals are in place and the fence is held before the
  // publication is tried, because a publication without a fence or past its configuration deadline
  // is refused. A failed step is kept as text for the test to assert on, as a gtest ASSERT cannot
  // stand in a constructor.
  LifecycleRig() {
    if (!rig.failure.empty()) {
      failure = rig.failure;
      return;
    }
    scope->configuration_deadline = now() + 1h;
    scope->account_stop = account_stop.subscribe();
    scope->account_session = session;
    scope->account_revision = revision.subscribe();
    // One instant serves as the session's proof deadline and as the proof the first grant is
    // measured by, so the lifecycle starts with nothing to refresh.
    const auto proof = now() + 20s;
    session->session.set_proof_deadline(proof);

    fs::create_directories(rig.machine.root() / "C");
    std::ofstream(rig.machine.root() / "C" / "game.exe") << "game";
    auto fenced = platform::fence_game_executable("C:\\game.exe");
    if (!fenced) {
      failure = fenced.error().message;
      return;
    }
    scope->game_file_fence.send(
        std::make_shared<platform::FencedExecutable>(std::move(fenced).value()));

    auto published =
        publish_application_listener(*scope, rig.native_device, rig.scope_request(), proof);
    if (!published) failure = published.error().display();
  }

  // The account session's backend refresh moving its proof deadline, as the exchange applies it.
  void move_proof(ScopeInstant deadline) {
    // The refresh is applied under the session's lock, so a caller must not already hold it. The
    // reply repeats the session's present credential sequence, so only the deadline moves and the
    // test need not track sequences itself.
    std::lock_guard lock(session->lock);
    AuthorityReply reply;
    reply.sequence = session->session.credential_sequence;
    reply.deadline = deadline;
    ASSERT_TRUE(apply_authority_refresh(session->session, reply, deadline, std::nullopt, false).ok());
  }

  // Retirement steps counted here; at the fake driver when `at_driver`.
  bool at_driver = false;
  // Each blocking step runs at once on the calling thread, so its result is there before the
  // lifecycle first looks at it.
  bool steps_at_once = false;
  // With `steps_at_once`, run just before the first step does.
  std::function<void()> first_step_begins;
  // By default the two retirement steps are replaced: the revoke does nothing and succeeds, and
  // retire only counts, so neither reaches the driver. With at_driver the function returns before
  // that, and the links keep the steps they were made with.
  ScopeLifecycleLinks links() {
    ScopeLifecycleLinks out;
    out.blocking = rig.blocking();
    out.host = host;
    if (steps_at_once) {
      out.blocking = [this](std::function<void()> job) {
        // exchange empties the hook before it runs, so it fires for the first step only, and what
        // it changes is in place before that step does its work.
        if (auto begins = std::exchange(first_step_begins, nullptr)) begins();
        job();
        return true;
      };
    }
    if (at_driver) return out;
    out.retirement.revoke_fence = [] { return base::Result<void, RetirementFailure>{}; };
    out.retirement.retire = [this] {
      ++retirements;
      return base::Result<void, RetirementFailure>{};
    };
    return out;
  }

  struct Run {
    // The outer optional tells whether the lifecycle reported at all, the inner one what it
    // reported: empty for a good publication, else the error.
    std::optional<std::optional<ServiceError>> outcome;
    std::shared_ptr<RetirementSignals> signals;
  };
  // Runs the lifecycle (with `alongside` beside it) until the native scope is retired.
  Run run(ScopePublication published,
          std::function<asio::awaitable<void>()> alongside = nullptr) {
    auto [publication_sender, publication] = base::OneShot<ScopePublication>::make();
    auto [outcome_sender, outcome] = base::OneShot<std::optional<ServiceError>>::make();
    // The publication's result is sent before the lifecycle is spawned, so the lifecycle finds it
    // waiting when it starts.
    publication_sender.send(std::move(published));
    auto links_now = links();
    Run result;
    // Kept before the links are moved into the task, so that a test can read the retired and
    // released signals after the run.
    result.signals = links_now.signals;
    asio::co_spawn(rig.io,
                   scope_lifecycle_task(scope, std::move(publication), std::move(outcome_sender),
                                        std::move(links_now)),
                   asio::detached);
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame.
    // alongside is a parameter of this function, and the context is run to its end before the
    // function returns, which keeps the captures valid throughout.
    if (alongside) asio::co_spawn(rig.io, alongside(), asio::detached);
    // Runs until no work is left, so the lifecycle has ended, not just been told to stop, when
    // this returns, and the outcome can be taken without waiting.
    rig.io.run();
    std::optional<std::optional<ServiceError>> taken;
    if (outcome.try_take(taken) == base::OneShot<std::optional<ServiceError>>::Receiver::Outcome::value) {
      result.outcome = std::move(taken);
    }
    return result;
  }
};

// Until the scope's grant count reaches `count`, bounded so that a failed refresh ends the test.
asio::awaitable<void> wait_for_grant(Gen2Scope& scope, std::uint64_t count) {
  auto waker = std::make_shared<base::Waker>();
  auto sequence = scope.grant_sequence.subscribe();
  // Subscribed and tied to the waker before the count is first read, so a grant that arrives
  // between the read and the wait still wakes it.
  sequence.add_waker(waker);
  const auto give_up = now() + 20s;
  // The waker is tied to the grant count alone. A stop is not signalled through it, which is why
  // each wait is cut to 100 ms and the stop is looked at again.
  while (sequence.borrow() < count && !scope_stopping(scope) && now() < give_up) {
    co_await base::wait_notified(waker, std::min(give_up, now() + 100ms));
  }
}

TEST(ScopeGrant, ARefreshIsRefusedBeforeTheDriverIsAskedWhenTheScopeCannotRoute) {
  struct Case {
    std::string name;
    std::function<void(LifecycleRig&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"stopping", [](LifecycleRig& r) { request_scope_stop(*r.scope); },
       "game stopped before grant refresh"},
      {"account gone", [](LifecycleRig& r) { r.account_stop.send(true); },
       "game stopped before grant refresh"},
      {"fence released", [](LifecycleRig& r) { release_game_file_fence(*r.scope); },
       "game file fence lost before grant refresh"},
      {"no grant held", [](LifecycleRig& r) { r.scope->native.grant.reset(); }, "scope unavailable"},
      {"no native scope", [](LifecycleRig& r) { r.scope->native.native_scope.reset(); },
       "scope unavailable"},
  };
  for (const auto& c : cases) {
    LifecycleRig r;
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    c.change(r);
    // Read after the change, so that only the refresh itself could move it. The count and the
    // driver's own counter both stand still, which shows that the refusal came before any request
    // went out.
    const auto count = r.scope->grant_sequence.borrow();
    auto refreshed = refresh_native_grant(*r.scope, now() + 25s);
    ASSERT_FALSE(refreshed.ok()) << c.name;
    EXPECT_EQ(refreshed.error().display(), c.refusal) << c.name;
    EXPECT_EQ(r.rig.driver->grant_refreshes(), 0u) << c.name;
    EXPECT_EQ(r.scope->grant_sequence.borrow(), count) << c.name;
  }
}

// The scope's UDP exchange was opened with the first grant; a renewal carries it along, or its
// captures would stop being read once that first grant ran out.
TEST(ScopeGrant, ARenewalCarriesTheScopesUdpExchangeAlong) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  // The exchange is made by hand with a first grant of one second. Without the renewal it would
  // have run out at the five seconds ahead that are asked for at the end.
  v1_gen2_control::OpenedNativeScope opened;
  opened.policy = r.rig.driver->policy();
  opened.grant_deadline = now() + 1s;
  auto channel = std::make_shared<v1_gen2_control::NativeUdpScope>(
      r.rig.native_device, opened, driver::Id16{}, std::vector<v1_gen2_control::NativeUdpTarget>{});
  {
    r.scope->udp_channel.replace(channel);
  }
  ASSERT_TRUE(refresh_native_grant(*r.scope, now() + 25s).ok());
  EXPECT_EQ(r.rig.driver->grant_refreshes(), 1u);
  const auto deadline = r.scope->grant_deadline.borrow();
  ASSERT_TRUE(deadline.has_value());
  // Both sides must hold the very same instant: the exchange follows the deadline recorded in the
  // scope, not one reckoned anew from the proof.
  EXPECT_EQ(channel->deadline(), *deadline);
  EXPECT_GT(channel->deadline(), now() + 15s);
  EXPECT_TRUE(channel->live(now() + 5s));
}

TEST(ScopeGrant, AReplacedGameFileIsALostFence) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_FALSE(check_game_file_fence(*r.scope));
  EXPECT_FALSE(r.scope->fence_lost.borrow());
  const auto root = r.rig.machine.root() / "C";
  // The rename leaves the fenced file whole under another name; what changed is the file its old
  // path leads to. The new file's equal content does not save the fence.
  fs::rename(root / "game.exe", root / "old.exe");
  std::ofstream(root / "game.exe") << "game";
  EXPECT_TRUE(check_game_file_fence(*r.scope));
  EXPECT_TRUE(r.scope->fence_lost.borrow());
  // Once the fence is lost, a refresh is refused even though the proof offered is still 25 s
  // ahead.
  auto refreshed = refresh_native_grant(*r.scope, now() + 25s);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().display(), "game file fence lost before grant refresh");
}

TEST(ScopeNativePublication, TheFirstGrantIsAsLongAsTheProofAllows) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  // Claim and publication at the driver; the grant ends before the proof less its margin.
  EXPECT_EQ(r.rig.driver->publications(), 2u);
  ASSERT_TRUE(r.scope->native.native_scope && r.scope->native.grant);
  EXPECT_EQ(r.scope->grant_sequence.borrow(), 1u);
  const auto deadline = r.scope->grant_deadline.borrow();
  ASSERT_TRUE(deadline.has_value());
  // The proof is 20 s ahead and the margin 100 ms, so the grant may end at most 19.9 s from the
  // rig's start. The lower bound of 15 s leaves room for the time spent in between.
  EXPECT_LE(*deadline, r.session->session.proof_deadline() - 100ms);
  EXPECT_GT(*deadline, now() + 15s);
}

TEST(ScopeNativePublication, EachRefusalCarriesItsStartStepAndSendsNothing) {
  struct Case {
    std::string name;
    std::function<void(LifecycleRig&, Gen2Scope&)> change;
    // How far ahead the proof lies. The margin of 100 ms comes off it, so 20 s leaves a budget of
    // 19.9 s, while 50 ms leaves less than nothing and is refused.
    std::chrono::nanoseconds proof;
    std::string refusal;
    Gen2FailureStep step;
  };
  // The scope holds the rig's fence unless a case takes it away.
  auto fenced = [](LifecycleRig& r, Gen2Scope& s) {
    s.game_file_fence.send(r.scope->game_file_fence.borrow());
  };
  const std::vector<Case> cases = {
      {"stopped",
       [&](LifecycleRig& r, Gen2Scope& s) {
         fenced(r, s);
         request_scope_stop(s);
       },
       20s, "game cancelled before listener", Gen2FailureStep::not_ready_or_cancelled},
      {"configuration retired",
       [&](LifecycleRig& r, Gen2Scope& s) {
         fenced(r, s);
         s.configuration_deadline = now() - 1ms;
       },
       20s, "game cancelled before listener", Gen2FailureStep::not_ready_or_cancelled},
      {"no game file fence", [](LifecycleRig&, Gen2Scope&) {}, 20s,
       "game executable changed while fenced", Gen2FailureStep::file_validation},
      {"proof 50 ms ahead", fenced, 50ms, "backend proof has no native grant budget",
       Gen2FailureStep::backend_deadline},
  };
  for (const auto& c : cases) {
    LifecycleRig r;
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    // A second scope, because the rig's own is already published and holds a grant; on this one a
    // grant could only come from the call under test.
    auto scope = std::make_shared<Gen2Scope>(12);
    scope->configuration_deadline = now() + 1h;
    c.change(r, *scope);
    // The rig's own publication has already reached the device, so the inputs are counted from
    // here and a refusal must add none.
    const auto sent = r.rig.device->inputs().size();
    auto published = publish_application_listener(*scope, r.rig.native_device,
                                                  r.rig.scope_request(), now() + c.proof);
    ASSERT_FALSE(published.ok()) << c.name;
    EXPECT_EQ(published.error().display(), c.refusal) << c.name;
    EXPECT_EQ(failure_step_of(published.error()), std::optional(c.step)) << c.name;
    EXPECT_EQ(r.rig.device->inputs().size(), sent) << c.name;
    EXPECT_FALSE(scope->native.grant) << c.name;
  }
}

// A relay target of the listener's family and compartment; `n` makes it distinct.
driver::NativeTarget route_target(std::uint8_t n, std::uint8_t family = 4) {
  // n fills the key and the binding and is added to the ingress port, so n = 2 gives port 4002.
  // Equal n means an equal target, and the largest n, 255, gives 4255, still within 16 bits.
  driver::NativeTarget t;
  t.key.fill(n);
  t.address = {10, 0, 0, n};
  t.binding.fill(n);
  t.ingress_address = {45, 33, 0, n};
  t.ingress_port = static_cast<std::uint16_t>(4000 + n);
  t.family = family;
  t.compartment = 1;
  return t;
}

// The request of the rig's scope with the plan's targets, the first the driver's default.
v1_gen2_control::NativeScopeRequest planned_request(testing::EndpointRig& rig,
                                                    std::vector<driver::NativeTarget> targets) {
  auto request = rig.scope_request();
  // The list must not be empty. primary refers into it, so the single target's fields are copied
  // first and the list is moved into the request only at the end.
  const auto& primary = targets.front();
  request.target.target_key = primary.key;
  request.target.target_address = primary.address;
  request.target.target_binding = primary.binding;
  request.target.ingress_address = primary.ingress_address;
  request.target.ingress_port = primary.ingress_port;
  request.targets = std::move(targets);
  return request;
}

TEST(ScopeRouteBinding, ThePlanIsBoundOnlyToAPublicationThatCarriesIt) {
  v1_gen2_control::OpenedNativeScope published;
  published.policy.target_key = route_target(1).key;
  published.policy.target_address = route_target(1).address;
  published.policy.target_binding = route_target(1).binding;
  published.policy.ingress_address = route_target(1).ingress_address;
  published.policy.ingress_port = route_target(1).ingress_port;
  // 77 here and 3 for the grant sequence are looked for again in the binding, which shows that
  // both are carried over from the publication.
  published.policy.policy = 77;
  published.policy.listening_family = 4;
  published.policy.listening_compartment = 1;
  published.grant_sequence = 3;
  published.targets = {route_target(1), route_target(2)};

  auto bound = bind_route_to_publication({route_target(1), route_target(2)}, published);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  EXPECT_EQ(bound->native_default, route_target(1).key);
  ASSERT_EQ(bound->targets.size(), 2u);
  EXPECT_EQ(bound->targets[1].key, route_target(2).key);
  EXPECT_EQ(bound->policy, 77u);
  EXPECT_EQ(bound->grant_sequence, 3u);

  struct Case {
    std::string name;
    std::function<void(std::vector<driver::NativeTarget>&, v1_gen2_control::OpenedNativeScope&)>
        change;
    std::string refusal;
  };
  // Each case breaks one agreement and leaves the others whole. In the last, the plan keeps only
  // target 2, which the driver does hold, so the refusal is about the default, target 1, alone.
  const std::vector<Case> cases = {
      {"a planned target the driver was not given",
       [](auto& plan, auto&) { plan.push_back(route_target(3)); },
       "target absent from actual native publication"},
      {"a planned target with another ingress port",
       [](auto& plan, auto&) { plan[1].ingress_port += 1; },
       "target absent from actual native publication"},
      {"a planned target in another compartment",
       [](auto& plan, auto&) { plan[1].compartment = 2; }, "target family/compartment mismatch"},
      {"a planned target of the other family",
       [](auto& plan, auto& p) {
         // Changed on both sides, so the plan and the driver's list still agree with each other
         // and the mismatch is with the listener's family, 4.
         plan[1].family = 6;
         p.targets[1].family = 6;
       },
       "target family/compartment mismatch"},
      {"a listener in another compartment than the plan",
       [](auto&, auto& p) { p.policy.listening_compartment = 2; },
       "target family/compartment mismatch"},
      {"a driver default the plan does not hold",
       [](auto& plan, auto&) { plan.erase(plan.begin()); }, "native default absent from plan"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case: a change works on the plan and the publication in place and must
    // not reach the next case.
    std::vector<driver::NativeTarget> plan{route_target(1), route_target(2)};
    auto publication = published;
    c.change(plan, publication);
    auto refused = bind_route_to_publication(plan, publication);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message, c.refusal) << c.name;
  }
}

TEST(ScopeRouteBinding, APublicationKeepsTheBindingOfItsGrantOrFailsAtTheBindingStep) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  // The rig's scope was published without a plan: nothing is bound.
  EXPECT_FALSE(scope_route_binding(*r.scope));

  auto republished = publish_application_listener(
      *r.scope, r.rig.native_device, planned_request(r.rig, {route_target(1), route_target(2)}),
      now() + 20s);
  ASSERT_TRUE(republished.ok()) << republished.error().display();
  auto kept = scope_route_binding(*r.scope);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->native_default, route_target(1).key);
  EXPECT_EQ(kept->targets.size(), 2u);
  // The scope keeps its native scope under a more general pointer type. The static cast is right
  // only for what a publication stores there, an OpenedNativeScope, and it is not checked at run
  // time.
  auto opened = std::static_pointer_cast<const v1_gen2_control::OpenedNativeScope>(
      r.scope->native.native_scope);
  EXPECT_EQ(kept->policy, opened->policy.policy);
  EXPECT_EQ(opened->targets.size(), 2u);

  // A plan target in another compartment than the listener's: the driver is given the listener's,
  // so the plan is not what it routes by.
  auto crossed = route_target(2);
  crossed.compartment = 2;
  auto refused =
      publish_application_listener(*r.scope, r.rig.native_device,
                                   planned_request(r.rig, {route_target(1), crossed}), now() + 20s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "target family/compartment mismatch");
  // The step tells this failure from the ones found before anything was sent: the driver has
  // already granted, and only the binding to the plan failed.
  EXPECT_EQ(failure_step_of(refused.error()), std::optional(Gen2FailureStep::routing_bind));
  // The earlier binding is not replaced; the new grant is left for the scope's release.
  EXPECT_EQ(scope_route_binding(*r.scope), kept);
  EXPECT_TRUE(r.scope->native.grant);
}

TEST(Gen2FailureStep, AnErrorKeepsItsFirstStepAndItsText) {
  auto tagged = with_failure_step(ServiceError::message("scope identity exhausted"),
                                  Gen2FailureStep::scope_registration);
  // The second tag changes nothing because a step is already there. The place that fails first
  // names the step, and callers further out can tag an error again without hiding it.
  auto again = with_failure_step(tagged, Gen2FailureStep::not_ready_or_cancelled);
  EXPECT_EQ(again.display(), "scope identity exhausted");
  EXPECT_EQ(failure_step_of(again), std::optional(Gen2FailureStep::scope_registration));
  EXPECT_FALSE(failure_step_of(ServiceError::message("x")).has_value());
  EXPECT_EQ(name_gen2_failure_step(1), "file_validation");
  EXPECT_EQ(name_gen2_failure_step(22), "start_timeout");
  EXPECT_EQ(name_gen2_failure_step(99), "unclassified");
  // The whole 16-bit code is matched: 257 is not 1 and 65535 is not 255.
  for (std::uint16_t other : {0, 23, 98, 100, 257, 65535}) {
    // 0, 23, 98 and 100 are neighbours of the named codes 1, 22 and 99, so a range test that is
    // off by one would show here.
    EXPECT_EQ(name_gen2_failure_step(other), "step");
  }
}

TEST(ScopeLifecycle, TheGrantFollowsTheBackendProofUntilTheScopeIsStopped) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  r.at_driver = true;
  std::vector<ScopeInstant> deadlines;
  auto run = r.run({}, [&]() -> asio::awaitable<void> {
    // A proof moved only 250 ms starts no refresh; the pass after a larger move does.
    r.move_proof(*r.scope->grant_proof_instant.borrow() + kRefreshThreshold);
    auto waker = std::make_shared<base::Waker>();
    // Nothing notifies this waker, so the wait is a plain sleep of three passes, time enough for a
    // wrong refresh to show.
    co_await base::wait_notified(waker, now() + 3 * kGrantPassPeriod);
    EXPECT_EQ(r.rig.driver->grant_refreshes(), 0u);
    // Granted up to 100 ms before the proof, then at most 30 s ahead.
    r.move_proof(now() + 25s);
    co_await wait_for_grant(*r.scope, 2);
    // 25 s less the 100 ms margin is 24,900 ms, and the time spent since the move only lowers it.
    // For the next move 40 s less the margin is 39.9 s, above the cap, so exactly 30,000 ms is
    // asked.
    EXPECT_LE(r.rig.driver->last_grant_ms(), 24900u);
    EXPECT_GT(r.rig.driver->last_grant_ms(), 24000u);
    r.move_proof(now() + 40s);
    co_await wait_for_grant(*r.scope, 3);
    EXPECT_EQ(r.rig.driver->last_grant_ms(), 30000u);
    request_scope_stop(*r.scope);
  });
  EXPECT_EQ(r.rig.driver->grant_refreshes(), 2u);
  EXPECT_EQ(r.scope->events.count("game_file_lost"), 0u);
  ASSERT_TRUE(run.outcome.has_value());
  // A report that holds no error: the lifecycle did answer, and the publication was good.
  EXPECT_FALSE(run.outcome->has_value());
  auto end = r.scope->status.borrow();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->origin, ScopeStopOrigin::requested);
  // Retired at the driver: revoked once, both slots emptied, the fence let go.
  EXPECT_EQ(r.rig.driver->revocations(), 1u);
  EXPECT_EQ(r.scope->events.count("native_retirement_ack"), 1u);
  EXPECT_TRUE(r.scope->native_released.borrow());
  EXPECT_TRUE(run.signals->retired.borrow());
  EXPECT_FALSE(r.scope->native.grant);
  EXPECT_FALSE(r.scope->native.native_scope);
  EXPECT_TRUE(r.scope->game_file_released.borrow());
  EXPECT_FALSE(r.scope->game_file_fence.borrow());
}

TEST(ScopeLifecycle, WithoutAGrantTheLoopOnlyWaits) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  // The deadline is withdrawn before the lifecycle starts. With none there is nothing to run out
  // and nothing to renew, so the 40 s proof below must leave the driver unasked, and the scope
  // must not stop for an expired grant.
  r.scope->grant_deadline.send(std::nullopt);
  // Starts as true so that the test fails if the coroutine beside the lifecycle never gets to set
  // it.
  bool stopped_early = true;
  r.run({}, [&]() -> asio::awaitable<void> {
    r.move_proof(now() + 40s);  // no grant: nothing to refresh
    auto waker = std::make_shared<base::Waker>();
    co_await base::wait_notified(waker, now() + 4 * kGrantPassPeriod);
    // Read just before the test's own stop, so it shows whether the loop had ended the scope by
    // itself.
    stopped_early = scope_stopping(*r.scope);
    request_scope_stop(*r.scope);
  });
  EXPECT_FALSE(stopped_early);
  EXPECT_EQ(r.rig.driver->grant_refreshes(), 0u);
  auto end = r.scope->status.borrow();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->origin, ScopeStopOrigin::requested);
}

TEST(ScopeLifecycle, ARefusedRevocationIsRetriedUntilTheDriverRetiresTheScope) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  r.at_driver = true;
  // The stop path's revoke and the first retirement attempt are refused.
  r.rig.driver->set_faults({.revoke_failures = 2});
  request_scope_stop(*r.scope);
  auto run = r.run({});
  // Two failures make three revocations: the stop path's, recorded as native_fence_revoke with its
  // code, then the first retirement attempt, then the one that succeeds and brings the single
  // acknowledgement.
  EXPECT_EQ(r.rig.driver->revocations(), 3u);
  const auto events = r.scope->events.snapshot();
  auto revoke = std::find_if(events.begin(), events.end(),
                             [](const ScopeEvent& e) { return e.label == "native_fence_revoke"; });
  ASSERT_NE(revoke, events.end());
  EXPECT_EQ(revoke->code, 87);  // ERROR_INVALID_PARAMETER
  EXPECT_EQ(r.scope->events.count("native_retirement_ack"), 1u);
  EXPECT_TRUE(run.signals->retired.borrow());
  EXPECT_FALSE(r.scope->game_file_fence.borrow());
}

TEST(ScopeNativeStatus, TheDriversViewOfALiveGrant) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  const auto deadline = *r.scope->grant_deadline.borrow();
  auto status = submit_scope_native_status(*r.scope);
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_EQ(status->scope_token, r.scope->number);
  EXPECT_EQ(status->sequence, 1u);
  // The driver's deadline may lie before the one the scope recorded but not after it, so the
  // scope's own record is the outer bound.
  EXPECT_LE(status->deadline, deadline);
  EXPECT_GT(status->deadline, now());
  EXPECT_EQ(r.rig.driver->status_requests(), 1u);
  EXPECT_FALSE(scope_stopping(*r.scope));
}

TEST(ScopeNativeStatus, RefusalsAndOnlyTheDriversStopTheScope) {
  struct Case {
    std::string name;
    std::function<void(LifecycleRig&)> change;
    std::string refusal;  // empty: the driver's own
    std::uint64_t sent;
    // Whether the scope is stopping after the failed query. In the first row it was stopped
    // beforehand; of the other two only the driver's own refusal stops it, while a missing grant
    // fails the query and leaves the scope running.
    bool stops;
  };
  const std::vector<Case> cases = {
      {"stopped", [](LifecycleRig& r) { request_scope_stop(*r.scope); },
       "scope stopped before native status submission", 0, true},
      {"no grant", [](LifecycleRig& r) { r.scope->native.grant.reset(); },
       "native scope unavailable", 0, false},
      {"driver refusal",
       [](LifecycleRig& r) { r.rig.driver->set_faults({.status_refused = true}); }, "", 1, true},
  };
  for (const auto& c : cases) {
    LifecycleRig r;
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    c.change(r);
    auto status = submit_scope_native_status(*r.scope);
    ASSERT_FALSE(status.ok()) << c.name;
    if (!c.refusal.empty()) {
      EXPECT_EQ(status.error().display(), c.refusal) << c.name;
    }
    EXPECT_EQ(r.rig.driver->status_requests(), c.sent) << c.name;
    EXPECT_EQ(scope_stopping(*r.scope), c.stops) << c.name;
  }
  // A driver refusal ends the scope as refused status.
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  r.rig.driver->set_faults({.status_refused = true});
  ASSERT_FALSE(submit_scope_native_status(*r.scope).ok());
  auto end = r.scope->status.borrow();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->origin, ScopeStopOrigin::status_refused);
  EXPECT_EQ(end->operation, ScopeStopOp::none);
}

TEST(ScopeNativeRelease, TheGameFileIsLetGoOnlyOnceTheDriverCannotRouteForIt) {
  struct Case {
    std::string name;
    std::function<void(LifecycleRig&)> change;
    // ok and released are separate answers. A revoke refused as busy fails and still lets the file
    // go, while a plain refusal fails and keeps the fence, as the driver may still route for the
    // game.
    bool ok;
    std::uint64_t sent;
    bool released;
  };
  const std::vector<Case> cases = {
      {"revoked", [](LifecycleRig&) {}, true, 1, true},
      {"never registered", [](LifecycleRig& r) { r.scope->native.native_scope.reset(); }, true, 0,
       true},
      {"grant still in use",
       [](LifecycleRig& r) { r.rig.driver->set_faults({.revoke_failures = 1, .revoke_busy = true}); },
       false, 1, true},
      {"refused", [](LifecycleRig& r) { r.rig.driver->set_faults({.revoke_failures = 1}); }, false,
       1, false},
  };
  for (const auto& c : cases) {
    LifecycleRig r;
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    c.change(r);
    // With no native scope nothing is sent and the release succeeds; in the other three cases
    // exactly one revoke goes out, so a refusal is not retried here.
    auto released = release_scope_native_hold(*r.scope);
    EXPECT_EQ(released.ok(), c.ok) << c.name;
    EXPECT_EQ(r.rig.driver->revocations(), c.sent) << c.name;
    EXPECT_EQ(r.scope->game_file_released.borrow(), c.released) << c.name;
    EXPECT_EQ(r.scope->game_file_fence.borrow() == nullptr, c.released) << c.name;
  }
}

TEST(ScopeLifecycle, EachReasonToStopEndsTheScopeWithItsOwnRecordAndRetiresIt) {
  struct Case {
    std::string name;
    std::function<void(LifecycleRig&)> change;
    // The expected record: why the scope stopped, and below it the operation that failed. The
    // operation is none except where a step itself failed, as with publish when there is no host
    // and refresh when the driver refuses.
    ScopeStopOrigin origin;
    ScopeStopOp op;
    std::uint64_t fence_events;
  };
  const std::vector<Case> cases = {
      {"game file replaced",
       [](LifecycleRig& r) {
         const auto root = r.rig.machine.root() / "C";
         fs::rename(root / "game.exe", root / "old.exe");
         std::ofstream(root / "game.exe") << "game";
       },
       ScopeStopOrigin::game_file_lost, ScopeStopOp::none, 1},
      {"session stopped",
       [](LifecycleRig& r) { stop_account_session(r.session->session); },
       ScopeStopOrigin::session_lapsed, ScopeStopOp::none, 0},
      {"proof passed",
       [](LifecycleRig& r) { r.session->session.set_proof_deadline(now() - 1ms); },
       ScopeStopOrigin::session_lapsed, ScopeStopOp::none, 0},
      // The proof is the host's answer, not the session read behind its back.
      {"host refuses the proof",
       [](LifecycleRig& r) { r.host->refused_proof = base::Error{"backend refresh required"}; },
       ScopeStopOrigin::session_lapsed, ScopeStopOp::none, 0},
      {"no host", [](LifecycleRig& r) { r.host = nullptr; },
       ScopeStopOrigin::publication_failed, ScopeStopOp::publish, 0},
      {"account revision changed", [](LifecycleRig& r) { r.revision.send(1); },
       ScopeStopOrigin::requested, ScopeStopOp::none, 0},
      // The stop signals are looked at before the proof check's result: a failed check that is
      // in at the same wake-up as the revision's change leaves the scope to the requested stop.
      {"account revision changed as a failing proof check ends",
       [](LifecycleRig& r) {
         // A failing proof check and a moved revision are both in place before the first pass, and
         // with the steps run at once the check's result is there as early as the revision. The
         // order of looking then decides the record.
         r.steps_at_once = true;
         stop_account_session(r.session->session);
         r.revision.send(1);
       },
       ScopeStopOrigin::requested, ScopeStopOp::none, 0},
      // The fence too: a game file replaced while a failing proof check runs is seen before the
      // check's result, so the scope stops for its game file.
      {"game file replaced as a failing proof check ends",
       [](LifecycleRig& r) {
         r.steps_at_once = true;
         stop_account_session(r.session->session);
         // The hook runs inside the first blocking step, so the file is replaced after that step
         // was started and before its result is read. The reference to r stays good because the
         // run ends within the same turn of the loop.
         r.first_step_begins = [&r] {
           const auto root = r.rig.machine.root() / "C";
           fs::rename(root / "game.exe", root / "old.exe");
           std::ofstream(root / "game.exe") << "game";
         };
       },
       ScopeStopOrigin::game_file_lost, ScopeStopOp::none, 1},
      {"account retired", [](LifecycleRig& r) { r.account_stop.send(true); },
       ScopeStopOrigin::account_retired, ScopeStopOp::none, 0},
      {"configuration retired",
       [](LifecycleRig& r) { r.scope->configuration_deadline = now() - 1ms; },
       ScopeStopOrigin::configuration_retired, ScopeStopOp::none, 0},
      {"grant ran out while the proof stood still",
       [](LifecycleRig& r) {
         // The proof is left alone, so no refresh is due and nothing lengthens the grant. The loop
         // must notice the shortened deadline by itself, some 300 ms into the run.
         r.scope->grant_deadline.send(now() + 300ms);
       },
       ScopeStopOrigin::grant_expired, ScopeStopOp::none, 0},
      {"refresh refused by the driver",
       [](LifecycleRig& r) {
         // The fault is set before the proof moves. The move from 20 s to 25 s ahead is far above
         // the threshold, so a refresh is due, and its refusal ends the scope.
         r.rig.driver->set_faults({.grant_refresh_refused = true});
         r.move_proof(now() + 25s);
       },
       ScopeStopOrigin::grant_refresh, ScopeStopOp::refresh, 0},
  };
  for (const auto& c : cases) {
    LifecycleRig r;
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    // The change is made before the lifecycle starts, which then has to find it by its own checks.
    c.change(r);
    auto run = r.run({});
    auto end = r.scope->status.borrow();
    ASSERT_TRUE(end.has_value()) << c.name;
    EXPECT_EQ(scope_stop_origin_name(end->origin), scope_stop_origin_name(c.origin)) << c.name;
    EXPECT_EQ(scope_stop_op_name(end->operation), scope_stop_op_name(c.op)) << c.name;
    EXPECT_EQ(r.scope->events.count("game_file_lost"), c.fence_events) << c.name;
    // Whatever the reason, the stop goes down the same road: the fence's revoke is recorded once,
    // one retirement is made, and the retired signal is raised.
    EXPECT_EQ(r.scope->events.count("native_fence_revoke"), 1u) << c.name;
    EXPECT_EQ(r.retirements, 1u) << c.name;
    EXPECT_TRUE(run.signals->retired.borrow()) << c.name;
  }
}

TEST(ScopeLifecycle, AFailedPublicationIsReportedAndTheScopeStillRetires) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  // The lifecycle is given an error in place of a publication. It hands that error on as the
  // outcome, records publish as the operation that failed, asks for no refresh, and still retires
  // the scope once.
  auto run = r.run(base::fail(ServiceError::message("native application publication refused")));
  ASSERT_TRUE(run.outcome.has_value());
  ASSERT_TRUE(run.outcome->has_value());
  EXPECT_EQ((*run.outcome)->display(), "native application publication refused");
  auto end = r.scope->status.borrow();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->origin, ScopeStopOrigin::publication_failed);
  EXPECT_EQ(end->operation, ScopeStopOp::publish);
  EXPECT_EQ(r.rig.driver->grant_refreshes(), 0u);
  EXPECT_EQ(r.retirements, 1u);
  EXPECT_TRUE(run.signals->released.borrow());
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

// The driver's Direct lease as a test double: grants until `deadline_in` and fails releases
// `release_failures` times with Windows error 5.
class ScriptedDirectLease final : public DirectNativeLease {
 public:
  std::chrono::milliseconds deadline_in{20000};
  bool refuse = false;
  std::atomic<int> release_failures{0};
  // Atomic, so that the test's coroutine can read the counters while the lease is being called
  // from a blocking step.
  std::atomic<int> requests{0};
  std::atomic<int> releases{0};
  std::atomic<std::int64_t> asked_ms{0};

  // The request is counted and its length kept before the refusal, so a refused request still
  // shows in both.
  base::Result<ScopeInstant, ServiceError> request(std::chrono::milliseconds length) override {
    ++requests;
    asked_ms = length.count();
    if (refuse) return base::fail(ServiceError::message("driver refused"));
    return now() + deadline_in;
  }
  // Counts attempts, not successes: with one scripted failure, a lease that is released in the end
  // has a count of 2.
  base::Result<void, RetirementFailure> release() override {
    ++releases;
    if (release_failures.load() > 0) {
      --release_failures;
      return base::fail(RetirementFailure{5, "denied"});
    }
    return {};
  }
};

struct DirectRun {
  // Stays empty if the task ended without sending an answer, which is different from false, the
  // answer for a lease that was not granted.
  std::optional<bool> outcome;
  std::vector<std::string> logged;
  std::uint64_t pending = 0;
};

DirectRun run_direct(LifecycleRig& r, const std::shared_ptr<ScriptedDirectLease>& lease,
                     std::shared_ptr<SelectionAuthorityFlag> authority,
                     std::vector<base::Broadcast<bool>::Receiver> siblings = {},
                     std::function<asio::awaitable<void>()> alongside = nullptr) {
  DirectRun run;
  DirectLeaseInputs inputs;
  inputs.scope = r.scope;
  inputs.siblings_retired = std::move(siblings);
  inputs.lease = lease;
  inputs.selection_authority = authority;
  // Starts at 1, the unit the caller has taken for this start. The task has to give it back
  // whether the lease is granted or refused, so a finished run shows 0.
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(1);
  inputs.pending = pending;
  // The reference to run is good because the context is run to its end before this function
  // returns.
  inputs.log_pending_end = [&run](const std::string& reason) { run.logged.push_back(reason); };
  inputs.blocking = r.rig.blocking();
  inputs.host = r.host;
  auto [sender, receiver] = base::OneShot<bool>::make();
  asio::co_spawn(r.rig.io, direct_lease_task(std::move(inputs), std::move(sender)),
                 asio::detached);
  if (alongside) asio::co_spawn(r.rig.io, alongside(), asio::detached);
  r.rig.io.run();
  std::optional<bool> taken;
  if (receiver.try_take(taken) == base::OneShot<bool>::Receiver::Outcome::value) run.outcome = taken;
  run.pending = pending->load();
  return run;
}

TEST(DirectLease, AGrantedLeaseIsAcknowledgedHeldAndReleasedWhenTheAuthorityGoes) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  auto lease = std::make_shared<ScriptedDirectLease>();
  auto authority = std::make_shared<SelectionAuthorityFlag>(true);
  base::Broadcast<bool>::Sender sibling(false);
  auto run = run_direct(r, lease, authority, {sibling.subscribe()}, [&]() -> asio::awaitable<void> {
    auto waker = std::make_shared<base::Waker>();
    // The earlier scope's retirement is still false during this quarter of a second, so the lease
    // must not have been asked for yet.
    co_await base::wait_notified(waker, now() + 250ms);
    EXPECT_EQ(lease->requests.load(), 0);  // still draining the earlier scope
    sibling.send(true);
    while (r.scope->events.count("native_direct_ack") == 0) {
      co_await base::wait_notified(waker, now() + 50ms);
    }
    // The store is what ends the hold: the task sees the authority gone and releases the lease
    // once. The outcome is still true, as it tells of the grant and not of the end.
    authority->store(false);
  });
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_TRUE(*run.outcome);
  EXPECT_EQ(run.pending, 0u);
  EXPECT_TRUE(run.logged.empty());
  EXPECT_EQ(lease->requests.load(), 1);
  // The proof is 20 s ahead: the lease asks for its budget, less the margin.
  EXPECT_LE(lease->asked_ms.load(), 19900);
  EXPECT_GT(lease->asked_ms.load(), 19000);
  EXPECT_EQ(lease->releases.load(), 1);
  EXPECT_EQ(r.scope->events.count("native_direct_revoke"), 1u);
}

TEST(DirectLease, ARequestThatCannotProceedIsRefusedWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(LifecycleRig&, ScriptedDirectLease&, SelectionAuthorityFlag&)> change;
    std::string reason;
    int requests;
    int releases;
    // Also picks the set-up: a case that counts one cancelled start gets a sibling that does not
    // retire, so the task is still draining when it finds the authority gone.
    std::uint64_t cancelled;
  };
  const std::vector<Case> cases = {
      {"authority gone while draining",
       [](LifecycleRig&, ScriptedDirectLease&, SelectionAuthorityFlag& a) { a.store(false); },
       "authority_retired", 0, 0, 1},
      {"session stopped",
       [](LifecycleRig& r, ScriptedDirectLease&, SelectionAuthorityFlag&) {
         stop_account_session(r.session->session);
       },
       "session_lapsed", 0, 0, 0},
      {"host refuses the proof",
       [](LifecycleRig& r, ScriptedDirectLease&, SelectionAuthorityFlag&) {
         r.host->refused_proof = base::Error{"backend refresh required"};
       },
       "session_lapsed", 0, 0, 0},
      {"no host",
       [](LifecycleRig& r, ScriptedDirectLease&, SelectionAuthorityFlag&) { r.host = nullptr; },
       "no_host", 0, 0, 0},
      // The length was recorded: released once, at once.
      {"driver refused",
       [](LifecycleRig&, ScriptedDirectLease& l, SelectionAuthorityFlag&) { l.refuse = true; },
       "native_refused", 1, 1, 0},
      // Refused before a length was recorded: one release attempt, whatever its result.
      {"game file replaced",
       [](LifecycleRig& r, ScriptedDirectLease& l, SelectionAuthorityFlag&) {
         const auto root = r.rig.machine.root() / "C";
         fs::rename(root / "game.exe", root / "old.exe");
         std::ofstream(root / "game.exe") << "game";
         // Five failures are scripted and one release is expected, so a retry would show as a
         // second.
         l.release_failures = 5;
       },
       "native_refused", 0, 1, 0},
  };
  for (const auto& c : cases) {
    LifecycleRig r;
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    auto lease = std::make_shared<ScriptedDirectLease>();
    auto authority = std::make_shared<SelectionAuthorityFlag>(true);
    base::Broadcast<bool>::Sender sibling(false);
    std::vector<base::Broadcast<bool>::Receiver> siblings;
    if (c.cancelled) siblings.push_back(sibling.subscribe());
    c.change(r, *lease, *authority);
    auto run = run_direct(r, lease, authority, siblings);
    ASSERT_TRUE(run.outcome.has_value()) << c.name;
    EXPECT_FALSE(*run.outcome) << c.name;
    EXPECT_EQ(run.logged, std::vector<std::string>{c.reason}) << c.name;
    EXPECT_EQ(run.pending, 0u) << c.name;
    EXPECT_EQ(lease->requests.load(), c.requests) << c.name;
    EXPECT_EQ(lease->releases.load(), c.releases) << c.name;
    EXPECT_EQ(r.scope->events.count("native_direct_pending_cancelled"), c.cancelled) << c.name;
    EXPECT_EQ(r.scope->events.count("native_direct_ack"), 0u) << c.name;
  }
}

TEST(DirectLease, AChangedGameFileReleasesTheLeaseAtOnceAndAFailedReleaseIsRetried) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  auto lease = std::make_shared<ScriptedDirectLease>();
  lease->release_failures = 1;
  auto authority = std::make_shared<SelectionAuthorityFlag>(true);
  auto run = run_direct(r, lease, authority, {}, [&]() -> asio::awaitable<void> {
    auto waker = std::make_shared<base::Waker>();
    while (r.scope->events.count("native_direct_ack") == 0) {
      co_await base::wait_notified(waker, now() + 50ms);
    }
    const auto root = r.rig.machine.root() / "C";
    fs::rename(root / "game.exe", root / "old.exe");
    std::ofstream(root / "game.exe") << "game";
  });
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_TRUE(*run.outcome);
  EXPECT_EQ(r.scope->events.count("native_direct_file_changed"), 1u);
  // One scripted failure gives two releases: the first records code 5, the second 0 for success.
  // The file change itself is recorded once, not once for each attempt.
  EXPECT_EQ(lease->releases.load(), 2);
  const auto events = r.scope->events.snapshot();
  std::vector<std::int32_t> revokes;
  for (const auto& e : events) {
    if (e.label == "native_direct_revoke") revokes.push_back(e.code);
  }
  EXPECT_EQ(revokes, (std::vector<std::int32_t>{5, 0}));
}

// The driver's Direct lease is the selection's Direct lease under the authorization its status
// reads; its release is the revoke, once: the lease's task and its session's retirement may both
// release it, and the second is told it is released. A refused revoke keeps the driver's Windows
// code.
TEST(DirectLease, TheDriversLeaseIsTheSelectionsDirectLeaseAndItsReleaseTheRevoke) {
  test::TemporaryMachine machine;
  const driver::Id16 driver_id{1, 2, 3}, service_id{4, 5, 6};
  const std::uint32_t admission = driver::native_code(driver::function::kAdmission);
  // The driver's acknowledgement of each admission request, with authorization `sequence`.
  const auto ack = [&](std::uint64_t sequence, std::uint32_t granted_ms) {
    // The handler copies its captures, because it answers after ack has returned. It reads the
    // action at offset 16 and the values at 8 and 32 from the request and builds the reply on
    // them, so the reply fits the request it answers; the sequence and the granted time are the
    // script's.
    return testing::AnswerStep{admission, [=](std::span<const std::uint8_t> in) {
                                 const auto at = [&](std::size_t o) {
                                   return base::load_le<std::uint64_t>(in.data() + o);
                                 };
                                 const auto action = base::load_le<std::uint32_t>(in.data() + 16);
                                 driver::Eak1 a{at(8),    0,          action + 7, 0,         at(32),
                                                sequence, granted_ms, driver_id,  service_id};
                                 return testing::FakeReply{0, driver::encode(a), {}};
                               }};
  };
  v1_gen2_control::AdmissionBinding binding;
  binding.device[0] = binding.application_digest[0] = binding.descriptor_digest[0] = 1;
  binding.installation[0] = binding.account[0] = 2;
  binding.floor = 9;
  const auto lease_at = [&](std::vector<testing::FakeStep> steps)
      -> std::pair<std::unique_ptr<testing::FakeDevice>, std::shared_ptr<DirectNativeLease>> {
    // The device is opened right after the start, so the open has to be the first step of the
    // script, and the acknowledgements follow in the order the client asks for them.
    steps.insert(steps.begin(), testing::OpenStep{0});
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!device.ok()) return {};
    auto native = v1_gen2_control::open_gen2_device();
    if (!native.ok()) return {};
    (*native)->registration = v1_gen2_control::NativeRegistration{driver_id, service_id, 0};
    // The device comes first in the pair, so the lease, its second member, is destroyed while the
    // device still stands.
    return {std::move(device).value(),
            driver_direct_native_lease(
                std::make_shared<v1_gen2_control::AdmissionClient>(*native, binding, 10))};
  };

  {
    // The script in order: status tells authorization 6, the lease is granted 4,000 ms under 7,
    // status tells 7, and the revoke is acknowledged with 8. A second revoke would need a fifth
    // step and find none.
    auto [device, lease] = lease_at({ack(6, 0), ack(7, 4000), ack(7, 0), ack(8, 0)});
    ASSERT_TRUE(device && lease);
    const auto before = now();
    auto granted = lease->request(5000ms);
    ASSERT_TRUE(granted.ok()) << granted.error().display();
    // The driver granted 4 s of the 5 asked, counted from before the request.
    EXPECT_GE(*granted, before + 4000ms);
    EXPECT_LE(*granted, now() + 4000ms);
    EXPECT_TRUE(lease->release().ok());
    EXPECT_TRUE(lease->release().ok());
    const auto inputs = device->inputs();
    // Status, lease with its authorization, status, revoke with its authorization; nothing more.
    ASSERT_EQ(inputs.size(), 4u);
    // At offset 16 is the action, 3 for the lease and 4 for the revoke; at 20 the length asked
    // for; at 24 the authorization, which is the one the status just before it returned, 6 for the
    // lease and 7 for the revoke.
    EXPECT_EQ(base::load_le<std::uint32_t>(inputs[1].data() + 16), 3u);
    EXPECT_EQ(base::load_le<std::uint32_t>(inputs[1].data() + 20), 5000u);
    EXPECT_EQ(base::load_le<std::uint64_t>(inputs[1].data() + 24), 6u);
    EXPECT_EQ(base::load_le<std::uint32_t>(inputs[3].data() + 16), 4u);
    EXPECT_EQ(base::load_le<std::uint64_t>(inputs[3].data() + 24), 7u);
    EXPECT_TRUE(device->deviations().empty());
  }
  auto [device, lease] =
      lease_at({ack(6, 0), testing::status_answer(admission, platform::ntstatus::kAccessDenied)});
  ASSERT_TRUE(device && lease);
  auto refused = lease->release();
  ASSERT_FALSE(refused.ok());
  // The access-denied status comes back as Windows error 5. The failure is returned after one
  // status and one revoke, so no retry is made inside release.
  EXPECT_EQ(refused.error().windows_error, 5u);
  EXPECT_EQ(device->inputs().size(), 2u);
}

TEST(DirectLease, ALeaseThatRunsOutWhileAllHoldsIsLeftToTheDriver) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  auto lease = std::make_shared<ScriptedDirectLease>();
  // Nobody withdraws the authority or changes the file in this run, so it is the passing of this
  // 200 ms deadline that ends the task.
  lease->deadline_in = 200ms;
  auto authority = std::make_shared<SelectionAuthorityFlag>(true);
  auto run = run_direct(r, lease, authority);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_TRUE(*run.outcome);
  // Held on for 6.1 s after the deadline without a file change: no release attempt.
  EXPECT_EQ(lease->releases.load(), 0);
  EXPECT_EQ(r.scope->events.count("native_direct_revoke"), 0u);
}

// The lease's task sleeps until what it waits for changes. With its blocking steps run at once,
// each change is acted on by the handlers it makes ready, before any timer of the task is due:
// a withdrawn authority ends the drain or releases the held lease, and the account session's
// stop releases it too.
TEST(DirectLease, EachChangeIsActedOnAtOnceNotAtALaterPass) {
  struct Case {
    std::string name;
    bool draining;
    std::function<void(LifecycleRig&, SelectionAuthorityFlag&)> change;
  };
  const std::vector<Case> cases = {
      {"authority withdrawn while draining", true,
       [](LifecycleRig&, SelectionAuthorityFlag& a) { a.store(false); }},
      {"authority withdrawn while held", false,
       [](LifecycleRig&, SelectionAuthorityFlag& a) { a.store(false); }},
      {"account session stopped while held", false,
       [](LifecycleRig& r, SelectionAuthorityFlag&) { stop_account_session(r.session->session); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig r;
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    // As published: the scope hears its session's stop.
    r.scope->account_stop = r.session->session.stop_signal.subscribe();
    auto lease = std::make_shared<ScriptedDirectLease>();
    auto authority = std::make_shared<SelectionAuthorityFlag>(true);
    base::Broadcast<bool>::Sender sibling(false);
    DirectLeaseInputs inputs;
    inputs.scope = r.scope;
    if (c.draining) inputs.siblings_retired.push_back(sibling.subscribe());
    inputs.lease = lease;
    inputs.selection_authority = authority;
    std::vector<std::string> logged;
    inputs.log_pending_end = [&logged](const std::string& reason) { logged.push_back(reason); };
    // Running the job in place leaves its result ready before the task looks for it, so no other
    // thread has to be waited for and a single poll carries the task as far as it can go.
    inputs.blocking = [](std::function<void()> job) {
      job();
      return true;
    };
    inputs.host = r.host;
    auto [sender, receiver] = base::OneShot<bool>::make();
    asio::co_spawn(r.rig.io, direct_lease_task(std::move(inputs), std::move(sender)),
                   asio::detached);
    // poll() runs the handlers that are ready and returns without waiting for a timer. What is
    // seen after it, here and again after the change, therefore did not need a later timed pass.
    r.rig.io.poll();
    EXPECT_EQ(r.scope->events.count("native_direct_ack"), c.draining ? 0u : 1u);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(lease->releases.load(), 0);
    c.change(r, *authority);
    r.rig.io.poll();
    std::optional<bool> outcome;
    ASSERT_EQ(receiver.try_take(outcome), base::OneShot<bool>::Receiver::Outcome::value);
    // A start ended while draining reports false, as no lease came of it; a held one had been
    // granted and reports true even though it is released by now.
    EXPECT_EQ(outcome, std::optional(!c.draining));
    if (c.draining) {
      EXPECT_EQ(logged, std::vector<std::string>{"authority_retired"});
      EXPECT_EQ(lease->requests.load(), 0);
    } else {
      EXPECT_EQ(lease->releases.load(), 1);
      EXPECT_EQ(r.scope->events.count("native_direct_revoke"), 1u);
    }
    // Lets what is left of the task, such as timers still pending, finish while the locals it
    // refers to are alive.
    r.rig.io.run();
  }
}

// The start a Direct command hands its stopped family to, with the first member `r`'s scope.
DirectLeaseStart direct_start(LifecycleRig& r, base::Broadcast<bool>::Sender& retired,
                              std::shared_ptr<std::atomic<std::uint64_t>> pending,
                              base::OneShot<bool>::Sender report) {
  // The fields are given by position, so their order must follow the struct's declaration. Each
  // start takes its own subscription to retired; fenced is left for a test to fill in where it
  // needs one.
  return DirectLeaseStart{{RegisteredScope{r.scope, retired.subscribe(), r.session}},
                          r.scope,
                          r.scope->selection,
                          r.session,
                          nullptr,
                          std::move(pending),
                          std::move(report),
                          false,
                          r.rig.io.get_executor(),
                          r.rig.blocking()};
}

TEST(DirectLeaseStart, TheLeaseIsHeldForADirectScopeFencedAgainAfterTheFamilyRetired) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  r.scope->selection_authority->store(true);
  // The family retired: the first member let its game file go. Direct fenced it again.
  base::Broadcast<bool>::Sender retired(true);
  // The rig fenced the file when it was set up, so that fence is let go first and the start then
  // gets a fence of its own.
  release_game_file_fence(*r.scope);
  auto fenced = platform::fence_game_executable("C:\\game.exe");
  ASSERT_TRUE(fenced.ok()) << fenced.error().message;

  auto lease = std::make_shared<ScriptedDirectLease>();
  // The maker hands out the scripted lease whatever start it is given, so what is tested is the
  // start and the task behind it, not the driver.
  auto start_lease = service_direct_lease_start(
      [lease](const DirectLeaseStart&) -> base::Result<std::shared_ptr<DirectNativeLease>> {
        return std::shared_ptr<DirectNativeLease>(lease);
      },
      r.host, false);
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto [report, reported] = base::OneShot<bool>::make();
  auto start = direct_start(r, retired, pending, std::move(report));
  start.fenced = std::make_shared<platform::FencedExecutable>(std::move(fenced).value());
  ASSERT_TRUE(start_lease(std::move(start)).ok());

  // Held until the selection's authority goes; then released.
  auto ends = [&]() -> asio::awaitable<void> {
    auto waker = std::make_shared<base::Waker>();
    while (lease->requests.load() == 0) co_await base::wait_notified(waker, now() + 20ms);
    // The lease has been asked for by now. It is then left alone for 150 ms, and no release in
    // that time shows that it is held.
    co_await base::wait_notified(waker, now() + 150ms);
    EXPECT_EQ(lease->releases.load(), 0);
    r.scope->selection_authority->store(false);
  };
  asio::co_spawn(r.rig.io, ends(), asio::detached);
  r.rig.io.run();
  std::optional<bool> granted;
  ASSERT_EQ(reported.try_take(granted), base::OneShot<bool>::Receiver::Outcome::value);
  EXPECT_EQ(granted, std::optional(true));
  EXPECT_EQ(lease->requests.load(), 1);
  EXPECT_EQ(lease->releases.load(), 1);
  EXPECT_EQ(pending->load(), 0u);
  // The retired member's own fence slot stays empty: the lease watches the Direct fence.
  EXPECT_FALSE(r.scope->game_file_fence.borrow());
}

// With a controller, a held lease is one of the controller's tasks until it ended by its own
// road, so the controller's shutdown waits for it instead of the lease being cut off at a wait.
TEST(DirectLeaseStart, AHeldLeaseIsAControllerTaskUntilItEnds) {
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  r.scope->selection_authority->store(true);
  base::Broadcast<bool>::Sender retired(true);
  release_game_file_fence(*r.scope);
  auto fenced = platform::fence_game_executable("C:\\game.exe");
  ASSERT_TRUE(fenced.ok()) << fenced.error().message;
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  auto lease = std::make_shared<ScriptedDirectLease>();
  auto start_lease = service_direct_lease_start(
      [lease](const DirectLeaseStart&) -> base::Result<std::shared_ptr<DirectNativeLease>> {
        return std::shared_ptr<DirectNativeLease>(lease);
      },
      r.host, false, controller);
  auto [report, reported] = base::OneShot<bool>::make();
  auto start =
      direct_start(r, retired, std::make_shared<std::atomic<std::uint64_t>>(1), std::move(report));
  start.fenced = std::make_shared<platform::FencedExecutable>(std::move(fenced).value());
  ASSERT_TRUE(start_lease(std::move(start)).ok());
  // Starts at 0 while 1 is expected, so a coroutine that never reached the hold would fail the
  // test.
  std::uint64_t while_held = 0;
  auto ends = [&]() -> asio::awaitable<void> {
    auto waker = std::make_shared<base::Waker>();
    // The Direct scope is the start's own: the lease's requests tell when it is held.
    while (lease->requests.load() == 0) co_await base::wait_notified(waker, now() + 20ms);
    co_await base::wait_notified(waker, now() + 150ms);
    EXPECT_EQ(lease->releases.load(), 0);
    // The lease is the only task this controller was given, so the count is 1 while it is held and
    // back at 0 when it has ended.
    while_held = controller->summarize_controller_activity();
    r.scope->selection_authority->store(false);
  };
  asio::co_spawn(r.rig.io, ends(), asio::detached);
  r.rig.io.run();
  EXPECT_EQ(while_held, 1u);
  EXPECT_EQ(lease->releases.load(), 1);
  EXPECT_EQ(controller->summarize_controller_activity(), 0u);
}

TEST(DirectLeaseStart, AStartThatCannotMakeItsLeaseStartsNothing) {
  // One rig serves all the cases, because none of them may start anything or use anything up.
  LifecycleRig r;
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  base::Broadcast<bool>::Sender retired(true);
  struct Case {
    std::string name;
    DirectLeaseMaker maker;
    std::function<void(DirectLeaseStart&)> change;
    std::string refusal;
  };
  // This maker finds no device, the one below it the rig's. The rig published without an
  // admission, so the last case needs no change of its own to be refused.
  auto no_driver =
      driver_direct_lease_maker([] { return std::shared_ptr<v1_gen2_control::NativeDevice>{}; });
  auto at_driver = driver_direct_lease_maker([&] { return r.rig.native_device; });
  const std::vector<Case> cases = {
      {"no executor", at_driver, [](DirectLeaseStart& s) { s.executor = {}; },
       "Direct lease start incomplete"},
      {"no blocking pool", at_driver, [](DirectLeaseStart& s) { s.blocking = nullptr; },
       "Direct lease start incomplete"},
      {"no driver open", no_driver, [](DirectLeaseStart&) {}, "Direct lease needs the driver"},
      {"published without an admission", at_driver, [](DirectLeaseStart&) {},
       "Direct scope admission absent"},
  };
  for (const auto& c : cases) {
    auto pending = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto [report, reported] = base::OneShot<bool>::make();
    auto start = direct_start(r, retired, pending, std::move(report));
    c.change(start);
    auto started = service_direct_lease_start(c.maker, r.host, false)(std::move(start));
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error().message, c.refusal) << c.name;
    EXPECT_EQ(pending->load(), 1u) << c.name;  // the caller gives its unit back
    // poll() returning 0 shows that no handler was queued, so no task was spawned for the refused
    // start.
    EXPECT_EQ(r.rig.io.poll(), 0u) << c.name;
  }
  // A start without the host it would ask of the session starts nothing either.
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto [report, reported] = base::OneShot<bool>::make();
  auto started = service_direct_lease_start(at_driver, nullptr, false)(
      direct_start(r, retired, pending, std::move(report)));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Direct lease start incomplete");
  EXPECT_EQ(pending->load(), 1u);
  EXPECT_EQ(r.rig.io.poll(), 0u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
