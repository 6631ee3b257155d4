// A game's scope published at the scripted fake device and its TCP road run through the host's
// router steps: the router verifies the game's executable, publishes its scope (admission,
// listener claim, policy publication), starts its accept dispatcher, and the game's diverted
// connection is carried through the test relay to a destination on 127.0.0.1 and back with
// permits from the account's backend session; the stop retires the scope at the driver. Each
// refusal of the publication is checked against the same publication.
#include "v1_client_service/scope_publication.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <thread>

#include "host_router_start.hpp"
#include "route_service_host_port.hpp"
#include "platform/security/crypto.hpp"
#include "service_failure.hpp"
#include "v1_client_service/held_native_owner.hpp"
#include "support/accept_next.hpp"
#include "support/echo_destination.hpp"
#include "support/engine_sockets.hpp"
#include "support/gen2_backend.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/rigs/gen2_endpoint_rig.hpp"
#include "testing/required.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/scope_route_binding.hpp"
#include "v1_client_service/scope_tcp_connection.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/udp_destination_binder.hpp"
#include "v1_data_plane/routing/route_selection.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr char kGame[] = "C:\\Games\\a.exe";

using testing::loopback;

// The driver's admission select, answering the next selection number or the refusal it is given;
// every unselect is agreed to and recorded.
class ScriptedSelect final : public NativeAdmissionSelect {
 public:
  base::Result<std::uint64_t, ServiceError> select(const AdmissionBinding& binding,
                                                   const std::vector<std::uint8_t>&,
                                                   const std::vector<std::uint8_t>&) override {
    std::lock_guard lock(mutex);
    bindings.push_back(binding);
    if (refusal) return base::fail(*refusal);
    return ++selection;
  }
  base::Result<void, ServiceError> unselect(const AdmissionBinding&,
                                            std::uint64_t number) override {
    std::lock_guard lock(mutex);
    unselected.push_back(number);
    return {};
  }
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding&) override {
    return base::fail(ServiceError::message("not asked here"));
  }
  std::mutex mutex;
  std::vector<AdmissionBinding> bindings;
  std::vector<std::uint64_t> unselected;
  std::optional<ServiceError> refusal;
  std::uint64_t selection = 40;
};

// A session the publication accepts: a live proof, an issued installation and a user SID.
std::shared_ptr<LockedAccountSession> publishing_session() {
  auto locked = testing_support::live_session(std::chrono::minutes(5));
  auto& s = locked->session;
  s.principal_text = "S-1-5-21-11-22-33-1001";
  s.backend_binding.account = "acct_" + std::string(32, 'a');
  s.backend_binding.device = std::string(64, 'b');
  s.backend_binding.generation = 7;
  s.installation_id[0] = 1;
  s.account_id[0] = 0xaa;
  s.generation = 7;
  api_types::Issued record;
  record.schema = 1;
  record.binding = s.backend_binding;
  record.not_before = 0;
  record.expires_at = 4000000000;
  s.issued_installation = std::make_shared<const api_types::Issued>(record);
  s.ticket_clock = [] {
    return v1_data_plane::TicketClockEstimate{
        v1_data_plane::ClockReference::control_plane, 0, 0, 0, 1700000000000, 1700000000000};
  };
  return locked;
}

struct PublicationRig {
  testing::EndpointRig rig;
  std::shared_ptr<Gen2Controller> controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  std::shared_ptr<ScriptedSelect> select = std::make_shared<ScriptedSelect>();
  std::shared_ptr<ScopePublisher> publisher = std::make_shared<ScopePublisher>();
  RoutingOwner owner = std::make_shared<Gen2AccountBackend>();
  ScopePublicationPlan plan;
  // Whether the driver's record of a diverted connection can be had.
  bool records_readable = true;

  PublicationRig() {
    std::filesystem::create_directories(rig.machine.root() / "C" / "Games");
    std::ofstream(rig.machine.root() / "C" / "Games" / "a.exe") << "game";
    owner->session = publishing_session();
    publisher->controller = controller;
    publisher->device = rig.native_device;
    publisher->admission = select;
    publisher->blocking = rig.blocking();
    publisher->host = route_service_host_port();
    // The scope's listener is the rig's, which the fake driver diverts the game's connection to.
    publisher->open_listener = [this](const api_types::SocketAddress& asked)
        -> base::Result<ScopeListenerBinding, ServiceError> {
      if (asked != loopback(0)) return base::fail(ServiceError::message("not the IPv4 loopback"));
      ScopeListenerBinding bound;
      bound.address = loopback(rig.listener.local_endpoint().port());
      bound.endpoint = 30;
      bound.nonce = rig.driver->policy().listener_nonce;
      bound.listener = loopback_scope_listener(
          std::shared_ptr<tcp::acceptor>(std::shared_ptr<void>{}, &rig.listener), bound.endpoint,
          [this](const api_types::SocketAddress&,
                 const api_types::SocketAddress&) -> base::Result<std::vector<std::uint8_t>> {
            // Without a filtering engine no record is to be had.
            if (!records_readable) return engine_redirect_records()(loopback(0), loopback(0));
            return driver::encode(rig.driver->candidate());
          });
      return bound;
    };
    plan.run_deadline = std::chrono::steady_clock::now() + 1h;
    plan.target = rig.driver->policy();
    plan.compartment = 5;
    plan.authority.number = 3;
  }

  VerifiedExecutable verified() {
    auto fenced = platform::fence_game_executable(kGame);
    quorvan::testing::required(fenced);
    auto verified = verify_application_executable(
        std::make_shared<platform::FencedExecutable>(std::move(fenced).value()));
    quorvan::testing::required(verified);
    return std::move(verified).value();
  }

  // One publication on a strand of the rig's runtime, run until it answered.
  base::Result<PublishedScope, ServiceError> publish(ScopePublicationPlan with) {
    std::optional<base::Result<PublishedScope, ServiceError>> out;
    ApplicationPublication request{owner->session, verified(), std::move(with)};
    auto publishing = publish_native_application(publisher, std::move(request));
    asio::co_spawn(
        asio::make_strand(rig.io),
        [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(publishing)); },
        asio::detached);
    while (!out && rig.io.run_one()) {
    }
    rig.io.restart();
    if (!out) return base::fail(ServiceError::message("publication never answered"));
    return std::move(*out);
  }

  // Runs the runtime until every published scope retired.
  void retire_all() {
    while (publisher->lifecycles.running() > 0 && rig.io.run_one()) {
    }
    rig.io.restart();
  }
};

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
  // The draining driver's refusal is the kind the router retries later.
  PublicationRig p;
  p.select->refusal = retry;
  auto published = p.publish(p.plan);
  ASSERT_FALSE(published.ok());
  EXPECT_TRUE(error_chain_matches_known_kind(published.error()));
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

// The router, given a start record for the game, publishes its scope and starts its listener;
// the game's diverted connection is carried through the test relay and back.
struct RoutedGame {
  PublicationRig p;
  testing::FixtureBackend backend;
  testing::FixtureAccountBackend account{backend};
  std::shared_ptr<base::TaskSet<bool>> tasks =
      std::make_shared<base::TaskSet<bool>>(p.rig.io.get_executor(), nullptr);
  StopFlag::Sender stop{false};
  std::shared_ptr<GameFailureCell> failure = std::make_shared<GameFailureCell>();
  GameRouterFlags flags;
  std::optional<ControllerTask> task;
  // The router's setup events, which tell why a run did not get ready.
  std::vector<std::string> setup_events;
  // The lane the road runs its scopes' flows on (none: the router's strand), and how many of the
  // connections' relay look-ups ran on its thread.
  asio::io_context* flows = nullptr;
  std::atomic<int> relay_looked_up{0};
  std::atomic<int> looked_up_on_flows{0};

  explicit RoutedGame(asio::io_context* flow_lane = nullptr,
                      std::shared_ptr<GameRouterLink> link = nullptr)
      : flows(flow_lane) {
    // The backend signs each permit over the record it was sent; the first also opens the
    // endpoint at the exit relay. Called on the backend's own thread.
    auto sequence = std::make_shared<std::atomic<std::uint64_t>>(1);
    const auto destination = loopback(p.rig.destination.local_endpoint().port());
    account.set_permit_edit([this, sequence, destination](std::vector<std::uint8_t>& bytes) {
      std::array<std::uint8_t, 448> record{};
      std::copy_n(bytes.begin(), record.size(), record.begin());
      const auto n = sequence->fetch_add(1);
      bytes = p.rig.permit(record, n);
      if (n == 1) p.rig.relay.register_endpoint(bytes, destination);
    });
    p.owner->backend = testing_support::client_of(backend);

    auto road = std::make_shared<HostScopeRoad>();
    road->publisher = p.publisher;
    auto tcp = std::make_shared<ScopeTcpContext>();
    tcp->device = p.rig.native_device;
    tcp->clock = p.rig.clock;
    tcp->relay_route = [this](const api_types::SocketAddress&) {
      relay_looked_up.fetch_add(1);
      if (flows && flows->get_executor().running_in_this_thread()) looked_up_on_flows.fetch_add(1);
      return loopback(p.rig.relay.port());
    };
    tcp->blocking = p.rig.blocking();
    tcp->engine_sockets = testing_support::scripted_engine_sockets();
    road->tcp = std::move(tcp);
    if (flows) road->flows = flows->get_executor();

    // The scope's relay credentials are those of the selection's transport context, as the
    // protected inputs build it from the issued identity, the relay roots and the permit key.
    auto identity = v1_data_plane::parse_service_tls_identity(p.rig.service.certificate_pem,
                                                              p.rig.service.private_key_pem);
    quorvan::testing::required(identity);
    const auto& key = p.rig.signer.public_key();
    auto transport = v1_data_plane::build_transport_client_context(
        std::make_shared<const platform::RelayPeerRoots>(
            platform::RelayPeerRoots{{p.rig.relay.ca_der()}}),
        *identity, std::string(key.begin(), key.end()));
    quorvan::testing::required(transport);
    auto plan = p.plan;
    plan.transport = std::move(transport).value();
    plan.relay_name = testing::TestRelayGen2::kTlsName;
    // The fake driver's diverted connection dials a public IPv4 destination.
    plan.approved = api_types::Destinations{api_types::Destinations::DynamicPublicIpv4{}};

    DispatchRecord record;
    record.game_id = "g-alpha";
    record.game_name = "alpha";
    record.executables = {kGame};
    record.publication = std::make_shared<const ScopePublicationPlan>(std::move(plan));
    auto starter = host_router_starter(
        tasks, std::make_shared<TaskPermits>(kProcessStartPermits),
        host_dispatcher_steps(
            p.rig.blocking(),
            [this](std::uint32_t, std::string text) { setup_events.push_back(std::move(text)); },
            road));
    GameRouterStart start;
    start.start = std::make_shared<const DispatchRecord>(std::move(record));
    start.owner = p.owner;
    start.failure = failure;
    start.stop = stop.subscribe();
    start.start_permits = std::make_shared<TaskPermits>(kRouterStartPermits);
    start.flags = flags;
    start.state = std::make_shared<Broadcast<std::string>::Sender>(std::string{});
    start.link = std::move(link);
    task = starter(std::move(start));
  }

  bool finished() const { return task->finished.borrow() || task->finished.sender_gone(); }

  // Once the router is ready, the game connects as the driver diverts it, to the scope's
  // listener, and plays `game`; then the router is stopped and everything run to its end.
  void play(std::function<asio::awaitable<void>()> game);
};

asio::awaitable<void> wait_until(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(5ms);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void RoutedGame::play(std::function<asio::awaitable<void>()> game) {
  asio::co_spawn(
      p.rig.io,
      [this, game]() -> asio::awaitable<void> {
        auto ready = wait_until([this] { return flags.setup_ready->load() || finished(); });
        co_await std::move(ready);
        error_code ec;
        if (flags.setup_ready->load()) {
          co_await p.rig.game.async_connect(p.rig.listener.local_endpoint(),
                                            asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) co_await game();
        }
        stop.send(true);
      },
      asio::detached);
  p.rig.io.run();
}

using testing_support::echo;

// The game's side of one exchange: it writes `sent`, reads as many bytes back into `echoed`,
// then closes its sending side and waits for the router to close.
asio::awaitable<void> echo_once(tcp::socket& game, std::string sent, std::string& echoed) {
  error_code ec;
  co_await asio::async_write(game, asio::buffer(sent),
                             asio::redirect_error(asio::use_awaitable, ec));
  std::string got(sent.size(), '\0');
  co_await asio::async_read(game, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) echoed = got;
  game.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> rest(64);
  co_await game.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
}

TEST(ScopePublication, ARoutersGameConnectionIsCarriedThroughTheRelayAndTheScopeRetiresAtStop) {
  RoutedGame g;
  auto& rig = g.p.rig;
  std::string echoed;
  asio::co_spawn(rig.io, echo(rig.destination), asio::detached);
  g.play([&] { return echo_once(rig.game, "through the relay", echoed); });
  EXPECT_TRUE(g.flags.setup_ready->load()) << ::testing::PrintToString(g.setup_events);
  EXPECT_EQ(echoed, "through the relay");
  EXPECT_TRUE(g.finished());
  EXPECT_FALSE(g.failure->failure.has_value());
  EXPECT_EQ(rig.driver->publications(), 2u);
  EXPECT_EQ(g.account.requests(testing::FixtureAccountBackend::kEndpointPermit), 1u);
  EXPECT_EQ(rig.relay.counters().fins_received, 1u);
  // The stop retired the scope at the driver and the controller forgot it.
  EXPECT_GE(rig.driver->revocations(), 1u);
  EXPECT_EQ(g.p.controller->registered_scope_count(), 0u);
}

// A game router whose plan is the publication's single target, and optionally one exit more.
std::shared_ptr<GameRouterLink> router_link(bool with_unpublished_exit) {
  namespace routing = v1_data_plane::routing;
  const auto policy = PublicationRig{}.plan.target;
  routing::DestinationTarget published;
  published.exit_relay_id = "a";
  published.ingress = api_types::SocketAddress{{false, policy.ingress_address}, policy.ingress_port};
  published.physical_exit_id = policy.target_key;
  published.source_address = {false, policy.target_address};
  published.source_binding = policy.target_binding;
  published.compartment = 5;  // the publication's
  std::vector<routing::DestinationTarget> targets{published};
  routing::RoutingInputs tcp{"", {{"a", "r", 20}}, {}};
  if (with_unpublished_exit) {
    auto other = published;
    other.exit_relay_id = "b";
    other.physical_exit_id[0] ^= 1;
    targets.push_back(other);
    tcp.exits.push_back({"b", "r", 30});
  }
  auto plan = routing::build_destination_plan("alpha", std::move(tcp), std::move(targets),
                                              std::chrono::steady_clock::now(), {});
  quorvan::testing::required(plan);
  return game_router_link(std::move(plan).value());
}

// The router's route selection is set up from what the driver published for the scope: a plan
// the publication carries routes the game's connection; a plan with an exit the driver did not
// publish leaves the router without its listener's connections.
TEST(ScopePublication, ARoutersListenerIsSetUpOnlyFromAPublicationThatCarriesItsPlan) {
  {
    RoutedGame g(nullptr, router_link(false));
    auto& rig = g.p.rig;
    std::string echoed;
    asio::co_spawn(rig.io, echo(rig.destination), asio::detached);
    g.play([&] { return echo_once(rig.game, "routed by its plan", echoed); });
    EXPECT_TRUE(g.flags.setup_ready->load()) << ::testing::PrintToString(g.setup_events);
    EXPECT_EQ(echoed, "routed by its plan");
    EXPECT_FALSE(g.failure->failure.has_value());
  }
  RoutedGame g(nullptr, router_link(true));
  auto& rig = g.p.rig;
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        co_await wait_until([&] { return g.finished(); });
        g.stop.send(true);
      },
      asio::detached);
  rig.io.run();
  // The scope's listener refused the plan: the scope stopped and the router's run ended with a
  // setup failure, before any stop was asked of it.
  EXPECT_TRUE(g.finished());
  EXPECT_TRUE(g.failure->failure.has_value());
  EXPECT_EQ(rig.relay.counters().fins_received, 0u);
}

// With a flow lane on the road, the scope's connection runs on that lane's thread, not on the
// router's, and is still carried through the relay and back.
TEST(ScopePublication, AScopesConnectionsRunOnTheRoadsFlowLane) {
  asio::io_context lane(1);
  auto working = asio::make_work_guard(lane);
  std::thread lane_thread([&lane] { lane.run(); });
  {
    RoutedGame g(&lane);
    auto& rig = g.p.rig;
    std::string echoed;
    asio::co_spawn(rig.io, echo(rig.destination), asio::detached);
    g.play([&] { return echo_once(rig.game, "on the flow lane", echoed); });
    // The router ends once the scope's workers on the lane have drained.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!g.finished() && std::chrono::steady_clock::now() < give_up) {
      rig.io.restart();
      rig.io.run_for(5ms);
    }
    EXPECT_EQ(echoed, "on the flow lane");
    EXPECT_TRUE(g.finished());
    EXPECT_EQ(g.relay_looked_up.load(), 1);
    EXPECT_EQ(g.looked_up_on_flows.load(), 1);
  }
  working.reset();
  lane_thread.join();
}

// A connection whose driver record cannot be read fails the accept checks: it is refused and
// the scope keeps routing.
TEST(ScopePublication, AConnectionWithoutItsDriverRecordIsRefused) {
  RoutedGame g;
  g.p.records_readable = false;
  auto& rig = g.p.rig;
  std::uint64_t refused = 0;
  g.play([&]() -> asio::awaitable<void> {
    error_code ec;
    std::vector<char> rest(64);
    co_await rig.game.async_read_some(asio::buffer(rest),
                                      asio::redirect_error(asio::use_awaitable, ec));
    auto scope = g.p.publisher->history_lane.call([&]() -> std::shared_ptr<Gen2Scope> {
      const auto& history = g.p.publisher->history;
      return history.empty() ? nullptr : history.back().second;
    });
    if (scope) {
      auto seen = wait_until([&] { return scope->events.count("tcp_accept_refused") > 0; });
      co_await std::move(seen);
      refused = scope->events.count("tcp_accept_refused");
      EXPECT_TRUE(scope_grant_valid(*scope));
    }
  });
  EXPECT_TRUE(g.flags.setup_ready->load()) << ::testing::PrintToString(g.setup_events);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(g.account.requests(testing::FixtureAccountBackend::kEndpointPermit), 0u);
  EXPECT_TRUE(g.finished());
}

}  // namespace
}  // namespace quorvan::v1_client_service
