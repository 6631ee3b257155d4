// A game's scope published at the scripted fake device: the publication's admission, listener
// claim and policy publication, the scope running under its verified selection and bound to the
// published targets, each refusal of the publication checked against the same publication, and
// the scope's loopback listener and the checks of the connections it takes.
#include "v1_client_service/scope_publication.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "driver/endpoint_records.hpp"
#include "platform/security/crypto.hpp"
#include "support/accept_next.hpp"
#include "support/publication_rig.hpp"
#include "testing/required.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/held_native_owner.hpp"
#include "v1_client_service/scope_direct.hpp"
#include "v1_client_service/scope_route_binding.hpp"
#include "v1_client_service/scope_tcp_connection.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::publishing_session;
using testing_support::PublicationRig;

constexpr const char* kGame = testing_support::kPublishedGame;

std::uint8_t step_of(const ServiceError& error) {
  const auto step = failure_step_of(error);
  return step ? static_cast<std::uint8_t>(*step) : 0;
}

TEST(ScopeListener, OnlyAListeningLoopbackSocketWithAPortIsAScopeListener) {
  const struct {
    const char* address;
    bool listen;
    const char* refusal;
  } cases[] = {
      {"0.0.0.0", true, "loopback listener required"},
      {"127.0.0.1", false, "not listening"},
      {"127.0.0.1", true, ""},
      {"127.0.0.2", true, ""},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.listen ? " listening" : " bound"));
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::make_address(c.address), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    if (c.listen) acceptor.listen();
    auto verified = verify_loopback_listener(acceptor);
    if (*c.refusal == 0) {
      EXPECT_TRUE(verified.ok()) << verified.error().message;
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().message, c.refusal);
    }
  }
  // An unbound socket has no port to be reached at.
  tcp::acceptor unbound(io);
  unbound.open(tcp::v4());
  auto verified = verify_loopback_listener(unbound);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message, "loopback listener required");
}

// A candidate the driver would write for a connection diverted to the listener at `port`,
// which the engine names by endpoint 30.
driver::Epc1 listener_candidate(std::uint16_t port) {
  driver::Epc1 c;
  c.family = 4;
  c.driver.fill(1);
  c.service.fill(2);
  c.policy_window_digest.fill(3);
  c.scope = 11;
  c.policy = 12;
  c.listener = 13;
  c.flow = 14;
  c.receipt = 15;
  c.listener_endpoint = 30;
  c.nonce.fill(7);
  c.destination_address = {1, 1, 1, 1};
  c.destination_port = 443;
  c.listener_port = port;
  c.expiry = 9;
  c.listener_address = {127, 0, 0, 1};
  return c;
}

TEST(ScopeListener, AConnectionIsTakenOnlyWithACandidateThatNamesThisListener) {
  asio::io_context io;
  auto acceptor = std::make_shared<tcp::acceptor>(
      io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor->local_endpoint().port();
  const struct {
    const char* what;
    std::function<void(driver::Bytes&)> spoil;
    const char* refusal;
  } cases[] = {
      {"the listener's own", {}, ""},
      {"a short context", [](auto& b) { b.pop_back(); }, "candidate context length"},
      {"a longer context", [](auto& b) { b.push_back(0); }, "candidate context length"},
      {"an unsound candidate", [](auto& b) { b[0] = 'X'; }, "candidate context"},
      {"another endpoint", [](auto& b) { b[120] ^= 1; }, "candidate listener mismatch"},
      {"another port", [](auto& b) { b[162] ^= 1; }, "candidate listener mismatch"},
      {"another listener address", [](auto& b) { b[179] = 2; }, "candidate listener mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver::Bytes record = driver::encode(listener_candidate(port));
    if (c.spoil) c.spoil(record);
    auto listener = loopback_scope_listener(
        acceptor, 30,
        [&](const api_types::SocketAddress& local, const api_types::SocketAddress& peer)
            -> base::Result<std::vector<std::uint8_t>> {
          EXPECT_EQ(local.port, port);
          EXPECT_NE(peer.port, 0);
          return record;
        });
    tcp::socket game(io);
    game.connect(acceptor->local_endpoint());
    auto accepted = testing_support::accept_next(io, *listener);
    if (*c.refusal == 0) {
      ASSERT_TRUE(accepted.ok()) << accepted.error().text;
      EXPECT_EQ(accepted->candidate, record);
      EXPECT_EQ(accepted->local.port, port);
      // Before its use the connection is proved unchanged: its endpoints as accepted.
      ASSERT_TRUE(accepted->reverify);
      EXPECT_TRUE(accepted->reverify(accepted->local, accepted->peer).ok());
      auto moved = accepted->peer;
      moved.port = static_cast<std::uint16_t>(moved.port + 1);
      auto lifetime = accepted->reverify(accepted->local, moved);
      ASSERT_FALSE(lifetime.ok());
      EXPECT_EQ(lifetime.error().message, "accepted lifetime changed");
      auto elsewhere = accepted->local;
      elsewhere.port = static_cast<std::uint16_t>(elsewhere.port + 1);
      EXPECT_FALSE(accepted->reverify(elsewhere, accepted->peer).ok());
      // The driver's record is read again: one that changed since the accept is refused, a sound
      // candidate or not.
      auto changed = listener_candidate(port);
      changed.receipt = 16;
      record = driver::encode(changed);
      auto again = accepted->reverify(accepted->local, accepted->peer);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message, "candidate changed");
      record.pop_back();
      again = accepted->reverify(accepted->local, accepted->peer);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message, "candidate context length");
    } else {
      ASSERT_FALSE(accepted.ok());
      EXPECT_TRUE(accepted.error().refused);
      EXPECT_EQ(accepted.error().text, c.refusal);
    }
  }
  // A closed listener fails as the listener, not as a connection.
  auto listener = loopback_scope_listener(
      acceptor, 30,
      [&](const api_types::SocketAddress&,
          const api_types::SocketAddress&) -> base::Result<std::vector<std::uint8_t>> {
        return driver::encode(listener_candidate(port));
      });
  // One accepted before the listener closed is refused on re-verification.
  tcp::socket game(io);
  game.connect(acceptor->local_endpoint());
  auto accepted = testing_support::accept_next(io, *listener);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text;
  acceptor->close();
  auto reverified = accepted->reverify(accepted->local, accepted->peer);
  ASSERT_FALSE(reverified.ok());
  EXPECT_EQ(reverified.error().message, "listener closed");
  auto live = listener->live();
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().message, "listener closed");
  auto closed = testing_support::accept_next(io, *listener);
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(closed.error().refused);
  EXPECT_EQ(closed.error().text, "listener closed");
}

TEST(ScopePublication, APublishedScopeIsAdmittedEnrolledAndHoldsItsGrant) {
  PublicationRig p;
  auto published = p.publish(p.plan);
  ASSERT_TRUE(published.ok()) << published.error().display();
  auto& scope = *published->scope;
  EXPECT_EQ(scope.number, 1u);
  EXPECT_TRUE(scope_grant_valid(scope));
  EXPECT_EQ(scope.family_kind, 4);
  // The listener claim and the policy publication; the policy names the session.
  EXPECT_EQ(p.rig.driver->publications(), 2u);
  ASSERT_TRUE(published->opened);
  EXPECT_EQ(published->opened->policy.scope, scope.number);
  // The policy names the account the selection was admitted for, which the driver requires.
  ASSERT_EQ(p.select->bindings.size(), 1u);
  EXPECT_EQ(published->opened->policy.account, p.select->bindings[0].account);
  EXPECT_EQ(published->opened->policy.account, p.owner->session->session.account_id);
  EXPECT_EQ(published->opened->policy.session_value, 7u);
  // Every policy word is the admission's selection number, whatever the plan carried, and the
  // listener is published in the primary target's compartment.
  const auto& policy = published->opened->policy;
  EXPECT_NE(p.plan.target.policy, p.select->selection);
  for (const auto word :
       {policy.policy, policy.policy_value_2, policy.policy_value_4, policy.policy_value_5}) {
    EXPECT_EQ(word, p.select->selection);
  }
  EXPECT_EQ(policy.listening_compartment, 5u);
  // One admission, bound to the application's digest and the installation.
  ASSERT_EQ(p.select->bindings.size(), 1u);
  EXPECT_EQ(p.select->bindings[0].application_digest, scope.application_digest);
  EXPECT_EQ(p.select->bindings[0].installation, p.owner->session->session.installation_id);
  EXPECT_EQ(p.controller->registered_scope_count(), 1u);
  EXPECT_TRUE(p.controller->application_enrollment().pending_starts.empty());
  EXPECT_EQ(p.publisher->history.size(), 1u);
  // The admission is the controller's to give back at its shutdown.
  {
    auto& admissions = p.controller->application_admissions();
    const auto entries = admissions.lane.call([&] { return admissions.entries; });
    ASSERT_EQ(entries.size(), 1u);
    const auto& [digest, entry] = *entries.begin();
    EXPECT_EQ(digest, scope.application_digest);
    EXPECT_EQ(entry.owner, p.owner->session);
    EXPECT_EQ(entry.admission, scope.admission);
    EXPECT_EQ(entry.admission->selection, p.select->selection);
  }
  run_as_native_owner(scope, [&scope] { EXPECT_TRUE(scope.native.grant_listener); });

  // A second start of the same application and family is refused while the first lives.
  auto again = p.publish(p.plan);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "application family already enrolled");
  EXPECT_EQ(step_of(again.error()), 6);

  request_scope_stop(scope);
  p.retire_all();
  EXPECT_TRUE(published->retired.borrow());
  EXPECT_TRUE(scope.native_released.borrow());
  EXPECT_GE(p.rig.driver->revocations(), 1u);
}

// A later start of the application takes the table's entry from the earlier selection, which
// then leaves the driver once its scope has retired, instead of staying selected for the rest of
// the run.
TEST(ScopePublication, ALaterSelectionOfTheApplicationRetiresTheOneItReplaced) {
  PublicationRig p;
  auto first = p.publish(p.plan);
  ASSERT_TRUE(first.ok()) << first.error().display();
  const std::uint64_t replaced = first->scope->selection->generation;
  request_scope_stop(*first->scope);
  p.retire_all();
  EXPECT_TRUE(p.select->unselected.empty());

  auto second = p.publish(p.plan);
  ASSERT_TRUE(second.ok()) << second.error().display();
  request_scope_stop(*second->scope);
  p.retire_all();
  EXPECT_EQ(p.select->unselected, (std::vector<std::uint64_t>{replaced}));
  auto& admissions = p.controller->application_admissions();
  const auto entries = admissions.lane.call([&] { return admissions.entries; });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second.admission->selection, replaced + 1);
}

// A published scope runs under the selection it was verified for, which a Direct command acts
// on: its record, the plan's authority and the executable the publication fenced.
TEST(ScopePublication, APublishedScopeRunsUnderItsVerifiedSelectionWhileThePlanIsHeld) {
  PublicationRig p;
  p.plan.selection_authority = make_selection_authority();
  auto published = p.publish(p.plan);
  ASSERT_TRUE(published.ok()) << published.error().display();
  auto& scope = *published->scope;
  const auto& session = p.owner->session;
  ASSERT_TRUE(scope.selection);
  const auto& record = *scope.selection;
  EXPECT_EQ(record.generation, p.select->selection);
  EXPECT_EQ(record.application, scope.application_digest);
  EXPECT_EQ(record.binding.first, scope.application_digest);
  EXPECT_EQ(record.binding.installation_id, session->session.installation_id);
  EXPECT_EQ(record.binding.generation, 7u);
  EXPECT_EQ(scope.selection_authority, p.plan.selection_authority.live);
  ASSERT_TRUE(scope.verified_executable);
  EXPECT_EQ(scope.verified_executable->path, kGame);
  EXPECT_EQ(scope.verified_executable->identity,
            platform::open_game_file_identity(kGame).value());
  // The session binds now as it did at verification.
  base::Result<IssuedRequestBinding> now = base::fail("unbound");
  {
    // The account session's own lock, as the product's readers of it take it.
    std::lock_guard lock(session->lock);
    now = bind_issued_installation_session(session->session, record.binding.first,
                                           record.binding.second, record.binding.value);
  }
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE(check_direct_identity(record, *now, scope.application_digest).ok());

  const std::vector<RegisteredScope> family{
      {published->scope, published->retired, session, scope.application_digest}};
  EXPECT_TRUE(check_direct_family(family, session, record.generation).ok());
  EXPECT_EQ(check_direct_family(family, session, record.generation + 1).error().message,
            "Direct account/selection mismatch");
  EXPECT_EQ(check_direct_family(family, publishing_session(), record.generation).error().message,
            "Direct family selection differs");
  // The router let the selection's plan go: the authority went with it.
  p.plan.selection_authority.hold.reset();
  EXPECT_FALSE(scope.selection_authority->load());
  EXPECT_EQ(check_direct_family(family, session, record.generation).error().message,
            "Direct catalogue/selection authority retired");
  request_scope_stop(scope);
  p.retire_all();
}

// `plan` routing by two relay targets of the listener's family and compartment, the first the
// driver's default.
void plan_two_targets(ScopePublicationPlan& plan) {
  plan.targets.clear();
  for (std::uint8_t n : {1, 2}) {
    driver::NativeTarget t;
    t.key.fill(n);
    t.address = {10, 0, 0, n};
    t.binding.fill(n);
    t.ingress_address = {45, 33, 0, n};
    t.ingress_port = 443;
    t.family = 4;
    t.compartment = plan.compartment;
    plan.targets.push_back(t);
  }
  const auto& primary = plan.targets.front();
  plan.target.target_key = primary.key;
  plan.target.target_address = primary.address;
  plan.target.target_binding = primary.binding;
  plan.target.ingress_address = primary.ingress_address;
  plan.target.ingress_port = primary.ingress_port;
}

TEST(ScopePublication, APlannedScopeIsBoundToThePublishedTargetsOrRefusedAtTheBindingStep) {
  {
    PublicationRig p;
    plan_two_targets(p.plan);
    auto published = p.publish(p.plan);
    ASSERT_TRUE(published.ok()) << published.error().display();
    auto bound = scope_route_binding(*published->scope);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->native_default, p.plan.targets.front().key);
    ASSERT_EQ(bound->targets.size(), 2u);
    EXPECT_EQ(bound->targets[1].key, p.plan.targets[1].key);
    EXPECT_EQ(bound->policy, published->opened->policy.policy);
    request_scope_stop(*published->scope);
    p.retire_all();
  }
  // The plan's second target lies in another compartment than the listener the driver was
  // given: the publication is refused, the scope stopped and the start released.
  PublicationRig p;
  plan_two_targets(p.plan);
  p.plan.targets[1].compartment = p.plan.compartment + 1;
  auto refused = p.publish(p.plan);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "target family/compartment mismatch");
  EXPECT_EQ(step_of(refused.error()), static_cast<std::uint8_t>(Gen2FailureStep::routing_bind));
  EXPECT_TRUE(p.controller->application_enrollment().pending_starts.empty());
  p.retire_all();
  EXPECT_EQ(p.publisher->lifecycles.running(), 0u);
}

TEST(ScopePublication, EachRefusalCarriesItsStepAndReleasesTheStart) {
  struct Case {
    const char* name;
    std::function<void(PublicationRig&, ScopePublicationPlan&)> change;
    std::string text;
    std::uint8_t step;
    bool admitted;  // the driver was asked
  };
  ServiceError retry = ServiceError::of(IoError::windows(1237));
  const Case cases[] = {
      {"a family of three scopes",
       [](PublicationRig&, ScopePublicationPlan& plan) { plan.family_scope_count = 3; },
       "application family scope count", 6, false},
      {"a lapsed proof",
       [](PublicationRig& p, ScopePublicationPlan&) {
         p.owner->session->session.set_proof_deadline(std::chrono::steady_clock::now() - 1s);
       },
       "backend refresh required", 7, false},
      {"no issued installation",
       [](PublicationRig& p, ScopePublicationPlan&) {
         p.owner->session->session.issued_installation.reset();
       },
       "issued installation required", 8, false},
      {"a driver still draining the previous route",
       [retry](PublicationRig& p, ScopePublicationPlan&) { p.select->refusal = retry; },
       "previous route of this application is still draining", 10, true},
      {"no scope identity left",
       [](PublicationRig& p, ScopePublicationPlan&) {
         p.publisher->identities.store(std::numeric_limits<std::uint64_t>::max());
       },
       "scope identity exhausted", 11, true},
      {"no filtering engine to tell the listener to",
       [](PublicationRig& p, ScopePublicationPlan&) {
         p.publisher->open_listener = engine_scope_listener_opener(p.rig.io.get_executor());
       },
       "scope listener endpoint not known to the filtering engine: filtering engine not reachable",
       12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicationRig p;
    auto plan = p.plan;
    c.change(p, plan);
    auto published = p.publish(plan);
    ASSERT_FALSE(published.ok());
    EXPECT_EQ(published.error().display(), c.text);
    EXPECT_EQ(step_of(published.error()), c.step);
    EXPECT_EQ(p.select->bindings.size(), c.admitted ? 1u : 0u);
    EXPECT_TRUE(p.controller->application_enrollment().pending_starts.empty());
    p.retire_all();
    if (c.step == 11) {
      EXPECT_EQ(p.publisher->identities.load(), std::numeric_limits<std::uint64_t>::max());
    }
  }
}

TEST(ScopePublication, TheOtherFamilysScopeMustShareTheConfigurationAuthority) {
  PublicationRig p;
  p.plan.family_scope_count = 2;
  auto first = p.publish(p.plan);
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto other = p.plan;
  other.address_family = 1;
  other.authority.number = 4;
  auto refused = p.publish(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "sibling configuration authority differs");
  EXPECT_EQ(step_of(refused.error()), 9);
  // One admission only: the refused sibling asked nothing of the driver.
  EXPECT_EQ(p.select->bindings.size(), 1u);
  request_scope_stop(*first->scope);
  p.retire_all();
}

}  // namespace
}  // namespace quorvan::v1_client_service
