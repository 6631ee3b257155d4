// The whole enrollment flow against the fixture enrollment backend on 127.0.0.1.
#include "quorvan_enrollment/enrollment/identity_enrollment.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "base/hex.hpp"
#include "platform/files/file_io.hpp"
#include "platform/security/system_random.hpp"
#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_enrollment/enrollment/enrollment_flow.hpp"
#include "quorvan_enrollment/enrollment/enrollment_proof.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "testing/fixtures/fixture_enrollment.hpp"
#include "testing/processes/process_threads.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_data_plane/configuration/trust_anchor.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Variant = MigrationError::Variant;
using namespace std::chrono_literals;
using quorvan::testing::FixtureEnrollmentSettings;

const Id16 kInstallation = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const std::vector<std::string> kWholeExchange = {"registered-device", "installation", "begin",
                                                 "finish", "status"};

platform::X25519Key fresh_key() {
  platform::X25519Key key{};
  EXPECT_TRUE(platform::fill_system_random(key).ok());
  return key;
}

api_types::Authority authority_for(std::string_view service_ca_pem) {
  api_types::Authority authority;
  authority.baseline = "fixture";
  authority.key_id = "fixture-1";
  authority.public_key.fill(5);
  authority.minimum_sequence = 1;
  authority.maximum_lifetime_seconds = 3'600;
  authority.service_ca_sha256 = platform::sha256(service_ca_pem);
  authority.permit_sha256.fill(6);
  return authority;
}

// A committed store on a fresh machine root, an installation key, and the flow's inputs for a
// backend at `port`.
struct Flow {
  quorvan::test::TemporaryMachine root;
  StoreCheckpoint checkpoint{kInstallation, kCommittedPhase, false, false};
  platform::X25519Key key = fresh_key();
  FixtureEnrollmentSettings settings;

  Flow() {
    checkpoint.fresh_origin = true;
    checkpoint.installation_identity.transaction = {4, 4, 4, 4};
    checkpoint.installation_identity.genesis.fill(3);
    settings.installation_public_key = *platform::x25519_public_key(key);
    std::filesystem::create_directories(credentials_path()->parent_path());
  }

  EnrollmentInputs inputs(std::uint16_t port, const std::string& backend_ca,
                          const std::string& service_ca) const {
    EnrollmentInputs in;
    in.store = {[this]() -> Outcome<StoreCheckpoint> { return checkpoint; }};
    in.authority = authority_for(service_ca);
    in.service_ca_certificate = service_ca;
    in.account = settings.account;
    in.installation_public_key = *installation_public_key_text(key);
    in.installation_private_key = key;
    in.bearer = settings.bearer;
    in.generation = settings.generation;
    in.api.endpoint = {"127.0.0.1", port, backend_ca};
    return in;
  }
};

// What the credentials entry is given for the flow's `in`.
CredentialsEntryInputs entry_inputs(const EnrollmentInputs& in) {
  CredentialsEntryInputs entry;
  entry.store = in.store;
  entry.account = in.account;
  entry.installation_public_key = in.installation_public_key;
  entry.installation_private_key = in.installation_private_key;
  entry.bearer = in.bearer;
  entry.generation = in.generation;
  entry.api = in.api;
  return entry;
}

// The credentials entry with `in`'s anchor and service CA as the installed trust.
Outcome<RenewalPlan> run_entry(const EnrollmentInputs& in) {
  return run_credentials_entry(entry_inputs(in), [&]() -> Outcome<InstalledServiceTrust> {
    return InstalledServiceTrust{in.authority, in.service_ca_certificate};
  });
}

// The backend in this process, for tests that fork nothing.
struct InProcessBackend {
  quorvan::testing::FixtureBackend backend;
  quorvan::testing::TestCertificateAuthority service_ca{"Quorvan Fixture Service CA"};
  quorvan::testing::FixtureEnrollment enrollment;
  explicit InProcessBackend(FixtureEnrollmentSettings settings)
      : enrollment(backend, service_ca, std::move(settings)) {}
  EnrollmentInputs inputs(const Flow& flow) const {
    return flow.inputs(backend.port(), backend.ca_pem(), service_ca.certificate_pem());
  }
};

TEST(IdentityEnrollmentFlow, EnrollsThenRenewsThroughTheWholeExchange) {
  Flow flow;
  InProcessBackend server(flow.settings);
  auto inputs = server.inputs(flow);
  auto plan = run_installation_enrollment(inputs);
  ASSERT_TRUE(plan.ok()) << plan.error().debug();
  EXPECT_EQ(server.enrollment.operations(), kWholeExchange);
  auto first = load_verified_identity_credential(kInstallation, inputs.service_ca_certificate);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(first->selection.sequence, 1u);
  EXPECT_EQ(plan->leaf_sha256, first->issued.leaf_sha256);
  EXPECT_EQ(first->issued.binding.device,
            *installation_key_id(inputs.installation_public_key));

  inputs.renewal = true;
  auto renewed = run_installation_enrollment(inputs);
  ASSERT_TRUE(renewed.ok()) << renewed.error().debug();
  auto second = load_verified_identity_credential(kInstallation, inputs.service_ca_certificate);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->selection.sequence, 2u);
  EXPECT_NE(second->issued.leaf_sha256, first->issued.leaf_sha256);
  EXPECT_EQ(server.enrollment.identities_issued(), 2u);
}

TEST(IdentityEnrollmentFlow, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Flow&, FixtureEnrollmentSettings&)> backend;  // before the backend starts
    std::function<void(Flow&, EnrollmentInputs&)> edit;
    Variant expected;
    std::size_t requests;  // reached the backend
  };
  const auto none = [](auto&, auto&) {};
  const std::vector<Case> cases = {
      {"another installation key", none,
       [](auto&, auto& in) { in.installation_public_key = *installation_public_key_text(fresh_key()); },
       Variant::Binding, 0},
      {"public key not in canonical form", none,
       [](auto&, auto& in) {
         // The last digit before the pad carries two unused bits; setting one keeps the same
         // 32 bytes but not the canonical text.
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         char& last = in.installation_public_key[42];
         last = alphabet[alphabet.find(last) ^ 1];
       },
       Variant::Binding, 0},
      {"empty bearer", none, [](auto&, auto& in) { in.bearer.clear(); }, Variant::Untrusted, 0},
      {"bearer over 8,192 bytes", none, [](auto&, auto& in) { in.bearer.assign(8'193, 'b'); },
       Variant::Untrusted, 0},
      {"bearer with a tab", none, [](auto&, auto& in) { in.bearer = "a\tb"; }, Variant::Untrusted,
       0},
      {"anchor without a key", none, [](auto&, auto& in) { in.authority.public_key.fill(0); },
       Variant::Untrusted, 0},
      {"removal recorded", none, [](auto& f, auto&) { f.checkpoint.removal_recorded = true; },
       Variant::Binding, 0},
      {"installed over an earlier product", none,
       [](auto& f, auto&) { f.checkpoint.fresh_origin = false; }, Variant::Binding, 0},
      {"store busy", none, [](auto& f, auto&) { f.checkpoint.write_blocked = true; },
       Variant::Persistence, 0},
      {"renewal of nothing", none, [](auto&, auto& in) { in.renewal = true; }, Variant::Binding, 0},
      {"a bearer the backend refuses", none, [](auto&, auto& in) { in.bearer = "other"; },
       Variant::Authorization, 1},
      {"upper-case device", [](auto&, auto& s) { s.registered_device = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"; },
       none, Variant::Binding, 1},
      {"nil device", [](auto&, auto& s) { s.registered_device = "00000000-0000-0000-0000-000000000000"; },
       none, Variant::Binding, 1},
      {"zero held installation", [](auto&, auto& s) { s.held_installation = Id16{}; }, none,
       Variant::Evidence, 2},
      {"status differs", [](auto&, auto& s) { s.alter_status = [](api_types::Issued& i) { i.expires_at++; }; },
       none, Variant::Binding, 5},
      {"already expired", [](auto&, auto& s) { s.lifetime_seconds = 0; }, none, Variant::Evidence,
       5},
      // The 5 s budget of the whole exchange, each request well within its own time-out.
      {"budget spent by the lookups",
       [](auto&, auto& s) { s.reply_delays = {{"registered-device", 2'600ms}, {"installation", 2'600ms}}; },
       none, Variant::Evidence, 2},
      {"budget spent before the status request",
       [](auto&, auto& s) { s.reply_delays = {{"begin", 2'600ms}, {"finish", 2'600ms}}; }, none,
       Variant::Binding, 4},
      {"service CA not the anchor's", none,
       [](auto&, auto& in) { in.authority.service_ca_sha256.fill(7); }, Variant::Binding, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow flow;
    c.backend(flow, flow.settings);
    InProcessBackend server(flow.settings);
    auto inputs = server.inputs(flow);
    c.edit(flow, inputs);
    auto plan = run_installation_enrollment(inputs);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().variant(), c.expected) << plan.error().debug();
    EXPECT_EQ(server.enrollment.operations().size(), c.requests);
    // Nothing is installed by a refused run.
    auto installed = identity_credential_installed();
    ASSERT_TRUE(installed.ok());
    EXPECT_FALSE(*installed);
  }
}

TEST(IdentityEnrollmentFlow, AnInstallationHeldElsewhereIsReplacedAndOurOwnIsNot) {
  const Id16 other = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  struct Case {
    std::optional<Id16> held;
    std::optional<Id16> replaced;
  };
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{kInstallation, std::nullopt},
                        Case{other, other}}) {
    Flow flow;
    flow.settings.held_installation = c.held;
    InProcessBackend server(flow.settings);
    auto plan = run_installation_enrollment(server.inputs(flow));
    ASSERT_TRUE(plan.ok()) << plan.error().debug();
    const std::vector<std::optional<Id16>> expected = {c.replaced};
    EXPECT_EQ(server.enrollment.replacements(), expected);
  }
}

// A store made again while the backend answered (its anchor's original changed) is not the one
// the identity was enrolled for, even under the same installation identifier.
TEST(IdentityEnrollmentFlow, AStoreMadeAgainDuringTheRunIsBinding) {
  Flow flow;
  flow.settings.alter_status = [&flow](api_types::Issued&) {
    flow.checkpoint.installation_identity.genesis.fill(8);
  };
  InProcessBackend server(flow.settings);
  auto plan = run_installation_enrollment(server.inputs(flow));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().variant(), Variant::Binding) << plan.error().debug();
  EXPECT_EQ(server.enrollment.operations(), kWholeExchange);
}

// A signed-in client's credential record carries no generation: the entry binds the identity to
// the one the backend's authority status gives for its bearer, and refuses another account's or
// device's before anything is staged.
TEST(CredentialsEntry, ACredentialRecordIsEnrolledUnderTheBackendsGenerationOfItsAccount) {
  struct Case {
    const char* what;
    std::function<void(api_types::CurrentAuthority&)> alter;
    std::optional<Variant> refused;
  };
  const std::vector<Case> cases = {
      {"its own account and device", {}, std::nullopt},
      {"another account",
       [](api_types::CurrentAuthority& a) { a.sub = "acct_ffffffffffffffffffffffffffffffff"; },
       Variant::Binding},
      {"another device", [](api_types::CurrentAuthority& a) { a.dev = std::string(64, '0'); },
       Variant::Binding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow flow;
    flow.settings.generation = 7;
    flow.settings.alter_authority = c.alter;
    InProcessBackend server(flow.settings);
    const EnrollmentInputs in = server.inputs(flow);
    // The record as the pipe or standard input hands it over.
    const std::string private_text = base::base64_encode(flow.key);
    const migration::Wire record{1, {in.account}, {in.installation_public_key}, {private_text},
                                 {in.bearer}, {"v1e1.e30.x"}};
    auto plan = run_credential_enrollment(
        in.store, record, flow.key, in.api, [&]() -> Outcome<InstalledServiceTrust> {
          return InstalledServiceTrust{in.authority, in.service_ca_certificate};
        });
    if (!c.refused) {
      ASSERT_TRUE(plan.ok()) << plan.error().debug();
      EXPECT_EQ(server.enrollment.operations(),
                (std::vector<std::string>{"registered-device", "authority-status", "installation",
                                          "begin", "finish", "status"}));
      auto identity = load_verified_identity_credential(kInstallation, in.service_ca_certificate);
      ASSERT_TRUE(identity.ok()) << identity.error().debug();
      EXPECT_EQ(identity->issued.binding.generation, 7u);
      EXPECT_EQ(identity->issued.binding.account, in.account);
      EXPECT_EQ(plan->leaf_sha256, identity->issued.leaf_sha256);
    } else {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().variant(), *c.refused) << plan.error().debug();
      EXPECT_EQ(server.enrollment.operations(),
                (std::vector<std::string>{"registered-device", "authority-status"}));
      auto installed = identity_credential_installed();
      ASSERT_TRUE(installed.ok());
      EXPECT_FALSE(*installed);
    }
  }
}

#ifdef QUORVAN_DEMO_ANCHOR_DIR
std::string read_generated(const char* name) {
  std::ifstream in(std::filesystem::path(QUORVAN_DEMO_ANCHOR_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In the demo build the identity is enrolled under the anchor built into the route service, from
// the service CA generated with it.
TEST(IdentityEnrollmentFlow, EnrollsUnderTheBuildsOwnAnchor) {
  auto anchor = v1_data_plane::parse_production_authority();
  ASSERT_TRUE(anchor.ok()) << anchor.error().message;
  Flow flow;
  quorvan::testing::FixtureBackend backend;
  auto service_ca = quorvan::testing::TestCertificateAuthority::from_pem(
      read_generated("gen2-service-ca.pem"), read_generated("gen2-service-ca.key"));
  quorvan::testing::FixtureEnrollment enrollment(backend, service_ca, flow.settings);
  auto inputs = flow.inputs(backend.port(), backend.ca_pem(), service_ca.certificate_pem());
  inputs.authority = *anchor;
  auto plan = run_installation_enrollment(inputs);
  ASSERT_TRUE(plan.ok()) << plan.error().debug();
  // A CA other than the anchor's is refused even when it issued the identity.
  Flow other;
  quorvan::testing::FixtureBackend other_backend;
  quorvan::testing::TestCertificateAuthority other_ca;
  quorvan::testing::FixtureEnrollment other_enrollment(other_backend, other_ca, other.settings);
  auto refused_inputs =
      other.inputs(other_backend.port(), other_backend.ca_pem(), other_ca.certificate_pem());
  refused_inputs.authority = *anchor;
  auto refused = run_installation_enrollment(refused_inputs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Binding);
}
#endif

TEST(CredentialsEntry, RefusesBeforeContactingAnyone) {
  struct Case {
    const char* what;
    std::function<void(Flow&)> edit;
    bool trust_available;
    Variant expected;
  };
  const std::vector<Case> cases = {
      {"not committed", [](Flow& f) { f.checkpoint.phase = 4; }, true, Variant::Binding},
      {"store busy", [](Flow& f) { f.checkpoint.write_blocked = true; }, true,
       Variant::Persistence},
      {"retiring its identity",
       [](Flow&) {
         std::filesystem::create_directories(*credentials_path());
         std::ofstream(*credentials_path() / "credential-retirement.intent") << "x";
       },
       true, Variant::Authorization},
      {"no trusted install record digest", [](Flow&) {}, false, Variant::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow flow;
    InProcessBackend server(flow.settings);
    c.edit(flow);
    const auto flow_inputs = server.inputs(flow);
    const CredentialsEntryInputs entry = entry_inputs(flow_inputs);
    InstalledTrustSource trust;
    if (c.trust_available) {
      trust = [&]() -> Outcome<InstalledServiceTrust> {
        return InstalledServiceTrust{flow_inputs.authority, flow_inputs.service_ca_certificate};
      };
    }
    auto plan = run_credentials_entry(entry, trust);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().variant(), c.expected) << plan.error().debug();
    EXPECT_TRUE(server.enrollment.operations().empty());
  }
}

// The entry and flow stopped at each file step in turn (in a forked child, as a crash would),
// then run again: the identity ends installed once, and the backend issued exactly one.
TEST(IdentityEnrollmentFlow, SurvivesAStopAtEachFileStep) {
  // The backend runs in a process of its own so this one stays free of threads and may fork.
  ASSERT_EQ(quorvan::testing::thread_count(), 1u);
  std::uint64_t steps = 0;
  for (std::uint64_t n = 1; n <= 200 && steps == 0; ++n) {
    SCOPED_TRACE(n);
    Flow flow;
    quorvan::testing::FixtureEnrollmentProcess server(flow.settings);
    const auto flow_inputs =
        flow.inputs(server.port(), server.backend_ca_pem(), server.service_ca_pem());
    auto run = [&] { return run_entry(flow_inputs); };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::arm_file_fault(platform::FileFault{n, platform::FileFaultEffect::stop});
      ::_exit(run().ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == platform::kFileFaultStopStatus) << "exit " << code;
    if (code == 0) steps = n - 1;

    auto again = run();
    ASSERT_TRUE(again.ok()) << again.error().debug();
    auto loaded = load_verified_identity_credential(kInstallation, server.service_ca_pem());
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
    if (code == 0) {
      // The first run completed: the second renewed it.
      EXPECT_EQ(loaded->selection.sequence, 2u);
      EXPECT_EQ(server.identities_issued(), 2u);
    } else {
      // Installed once: the second run either completed the first identity's commit or, when
      // the first had already committed it, renewed.
      EXPECT_LE(loaded->selection.sequence, 2u);
      EXPECT_EQ(server.identities_issued(), loaded->selection.sequence);
    }
  }
  EXPECT_GE(steps, 15u);
}

// The enrolling process killed as the backend answers each of its requests in turn (the backend
// has done its part, the process never sees the answer), for a new enrollment and a renewal,
// then run again: the identity ends installed once and the backend issued no identity twice.
// With the stops at each file step above, this stops the flow after every step it takes; the
// steps between these points write nothing and send nothing.
TEST(IdentityEnrollmentFlow, SurvivesAStopAtEachBackendRequest) {
  ASSERT_EQ(quorvan::testing::thread_count(), 1u);
  for (const bool renewal : {false, true}) {
    for (const std::string& operation : kWholeExchange) {
      SCOPED_TRACE(std::string(renewal ? "renewal, " : "enrollment, ") + operation);
      Flow flow;
      quorvan::testing::FixtureEnrollmentProcess server(flow.settings);
      const auto flow_inputs =
          flow.inputs(server.port(), server.backend_ca_pem(), server.service_ca_pem());
      auto run = [&] { return run_entry(flow_inputs); };
      const std::size_t installed_before = renewal ? 1 : 0;
      if (renewal) {
        auto first = run();
        ASSERT_TRUE(first.ok()) << first.error().debug();
      }

      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char armed = 0;
        if (::read(go[0], &armed, 1) != 1) ::_exit(2);
        ::_exit(run().ok() ? 0 : 1);
      }
      ::close(go[0]);
      server.stop_client_at(operation, child);
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      ::close(go[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      auto unchanged = load_verified_identity_credential(kInstallation, server.service_ca_pem());
      if (renewal) {
        ASSERT_TRUE(unchanged.ok()) << unchanged.error().debug();
        EXPECT_EQ(unchanged->selection.sequence, 1u);
      } else {
        EXPECT_FALSE(unchanged.ok());
      }

      auto again = run();
      ASSERT_TRUE(again.ok()) << again.error().debug();
      auto loaded = load_verified_identity_credential(kInstallation, server.service_ca_pem());
      ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
      EXPECT_EQ(loaded->selection.sequence, installed_before + 1);
      EXPECT_EQ(server.identities_issued(), installed_before + 1);
      EXPECT_EQ(again->leaf_sha256, loaded->issued.leaf_sha256);
    }
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
