/*
 * Runs the offline checks of an approved configuration on files in a temporary directory and
 * compares the exact text they print. The fixture writes a matching set of public files and an
 * issued identity, and hands the checks an authority text, a fixed clock and an output stream. The
 * success tests pin the single report line of each check. The failure test spoils one input at a
 * time and expects the right message with nothing printed.
 */
#include "v1_data_plane/configuration/offline_checks.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/hex.hpp"
#include "platform/security/tls_identity.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/fixtures/test_ca.hpp"

namespace quorvan::v1_data_plane {
namespace {

using testing::kNow;
using testing::PayloadShape;

// Turns a status into text, so a failed comparison shows the reason.
std::string text(const base::Status& status) {
  return status.ok() ? std::string("ok") : status.error().message;
}

// The authority text is a snapshot taken in SetUp. A test that alters the signer's authority must
// write it out again, or the checks keep using the old one.
class OfflineChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The permit is 32 bytes long; the failure cases show that an empty file and one of 33 bytes
    // are refused for their size.
    permit_.assign(32, '\x5a');
    // The digests cover the file bytes as they stand, so one extra newline in the certificate file
    // is already a mismatch. They must be set before the authority text is written.
    signer_.authority().service_ca_sha256 = platform::sha256(ca_.certificate_pem());
    signer_.authority().permit_sha256 = platform::sha256(permit_);
    authority_text_ = signer_.authority_json();
    write_public(signer_.envelope(PayloadShape{}));
    auto identity = ca_.issue("service", {}, {"service.quorvan.test"});
    dir_.put("identity/gen2-service-cert.pem", identity.certificate_pem);
    dir_.put("identity/gen2-service-key.pem", identity.private_key_pem);
    leaf_pem_ = identity.certificate_pem;
  }
  void write_public(const std::string& envelope) {
    dir_.put("public/gen2-service-ca.pem", ca_.certificate_pem());
    dir_.put("public/gen2-permit.pub", permit_);
    dir_.put("public/approved-configuration.json", envelope);
  }
  // The clock stands at kNow, which makes the expiry edge exact. The output is a pointer into the
  // fixture, so a context must not outlive it.
  OfflineCheckContext context() {
    return {authority_text_, [] { return base::Result<std::uint64_t>(kNow); }, &out_};
  }
  std::filesystem::path pub() const { return dir_.path() / "public"; }
  std::filesystem::path identity() const { return dir_.path() / "identity"; }

  testing::Signer signer_;
  quorvan::testing::TestCertificateAuthority ca_;
  testing::TemporaryDirectory dir_;
  std::string permit_;
  std::string authority_text_;
  std::string leaf_pem_;
  std::ostringstream out_;
};

// The printed digest is that of the signed payload, not of the envelope around it, which is why
// the payload is built first.
TEST_F(OfflineChecks, ConfigurationFileCheckPrintsItsLine) {
  PayloadShape shape;
  const std::string payload = signer_.payload(shape);
  dir_.put("single.json", signer_.envelope(payload));
  ASSERT_EQ(text(check_approved_configuration_file(dir_.path() / "single.json", context())), "ok");
  EXPECT_EQ(out_.str(),
            "approved configuration authentication/schema PASS sequence=5 games=1 mappings=1 "
            "digest=" +
                base::hex_encode(platform::sha256(payload)) + "\n");
}

// This check is given just the public directory, so the report marks the issued identity as not
// checked. The whole report is one line with sorted members and a final newline.
TEST_F(OfflineChecks, PublicReleaseReport) {
  ASSERT_EQ(text(run_public_release_preflight(pub(), context())), "ok");
  EXPECT_EQ(out_.str(), R"({"baseline":"0123456789abcdef0123456789abcdef","dual_family_games":0,)"
                        R"("expires_at":)" +
                            std::to_string(kNow + 86'400) +
                            R"(,"family":4,"games":1,"installation_performed":false,)"
                            R"("issued_identity":"NOT_CHECKED","mappings":1,)"
                            R"("native_activation":"NOT_CHECKED",)"
                            R"("production_approval":"REQUIRED_SEPARATELY",)"
                            R"("public_data_authentication":"PASS",)"
                            R"("schema":"quorvan-gen2-public-release-preflight/1","sequence":5,)"
                            R"("udp_mappings":1})"
                            "\n");
}

TEST_F(OfflineChecks, ProductionReportCountsTargetsAndNamesTheLeaf) {
  // One game with two targets: one catalogue entry, two mappings.
  PayloadShape shape;
  // A template for one target: @, # and EXIT mark the places where the two copies must differ.
  const std::string target =
      R"({"slug":"alpha","exit_relay_id":"EXIT","physical_exit":"0000000000000000000000000000000@",)"
      R"("source":"10.0.0.2","source_binding":")" +
      std::string(64, 'a') +
      R"(","ingress":"8.8.4.#:443","relay_name":"relay.example.net","compartment":1,)"
      R"("udp":{"route_id":"r","exit_relay_id":"EXIT","device_id":""}})";
  std::string first = target, second = target;
  for (auto [t, n] : {std::pair{&first, "1"}, std::pair{&second, "2"}}) {
    t->replace(t->find('@'), 1, n);
    t->replace(t->find('#'), 1, n);
    // EXIT occurs twice in each copy. The loop ends because the lower-case replacement no longer
    // matches the search.
    while (t->find("EXIT") != std::string::npos)
      t->replace(t->find("EXIT"), 4, "exit" + std::string(n));
  }
  shape.service_json = R"({"version":1,"family":4,"targets":[)" + first + "," + second + "]}";
  write_public(signer_.envelope(shape));

  ASSERT_EQ(text(run_public_release_preflight(pub(), context())), "ok");
  // For the same configuration the public report counts catalogue entries and says 1 game, while
  // the production report below counts targets and says 2.
  EXPECT_NE(out_.str().find(R"("games":1,)"), std::string::npos) << out_.str();
  out_.str("");
  ASSERT_EQ(text(run_production_preflight(pub(), identity(), context())), "ok");
  // The reported digest is taken over the first decoded certificate, not over its PEM text.
  const auto leaf = platform::read_pem_certificates(leaf_pem_).value().front();
  EXPECT_EQ(out_.str(), R"({"baseline":"0123456789abcdef0123456789abcdef","expires_at":)" +
                            std::to_string(kNow + 86'400) +
                            R"(,"games":2,"input_authentication":"PASS",)"
                            R"("installation_performed":false,"native_activation":"NOT_CHECKED",)"
                            R"("production_approval":"REQUIRED_SEPARATELY",)"
                            R"("schema":"quorvan-gen2-production-preflight/1","sequence":5,)"
                            R"("service_leaf_sha256":")" +
                            base::hex_encode(platform::sha256(leaf)) + "\"}\n");
}

TEST_F(OfflineChecks, FailuresPrintNothing) {
  quorvan::testing::TestCertificateAuthority stranger("Stranger CA");
  auto foreign = stranger.issue("service", {}, {"service.quorvan.test"});
  PayloadShape expired;
  // An expiry equal to the current time already counts as expired.
  expired.expires_at = kNow;
  std::string signing_key(signer_.authority().public_key.begin(),
                          signer_.authority().public_key.end());
  struct Case {
    const char* name;
    std::function<void()> change;
    bool production;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty permit", [&] { dir_.put("public/gen2-permit.pub", ""); }, false,
       "production input size: gen2-permit.pub"},
      {"long permit", [&] { dir_.put("public/gen2-permit.pub", permit_ + "x"); }, false,
       "production input size: gen2-permit.pub"},
      {"CA with extra newline",
       [&] { dir_.put("public/gen2-service-ca.pem", ca_.certificate_pem() + "\n"); }, false,
       "production trust digest mismatch"},
      {"permit is the signing key",
       [&] {
         // The digest is changed together with the file, so the permit passes the digest
         // comparison and what is left to refuse is its being the signing key.
         signer_.authority().permit_sha256 = platform::sha256(signing_key);
         authority_text_ = signer_.authority_json();
         dir_.put("public/gen2-permit.pub", signing_key);
       },
       false, "permit/configuration key separation"},
      {"expired configuration",
       [&] { dir_.put("public/approved-configuration.json", signer_.envelope(expired)); }, false,
       "configuration expired/future"},
      {"missing configuration",
       [&] { std::filesystem::remove(pub() / "approved-configuration.json"); }, false,
       "No such file or directory (os error 2)"},
      {"foreign service certificate",
       [&] {
         // Certificate and key come from the same stranger and fit each other, so the failure is
         // the chain and not the key.
         dir_.put("identity/gen2-service-cert.pem", foreign.certificate_pem);
         dir_.put("identity/gen2-service-key.pem", foreign.private_key_pem);
       },
       true, "issued identity chain"},
      {"another certificate's key",
       [&] { dir_.put("identity/gen2-service-key.pem", foreign.private_key_pem); }, true,
       "issued identity key mismatch"},
      {"key file without a key",
       [&] { dir_.put("identity/gen2-service-key.pem", foreign.certificate_pem); }, true,
       "private key PEM required"},
      {"empty key file", [&] { dir_.put("identity/gen2-service-key.pem", ""); }, true,
       "production input size: gen2-service-key.pem"},
  };
  for (const auto& c : cases) {
    // Writes the files and the authority again, undoing the previous case, including a removed
    // file or a changed permit digest. It does not empty the output, so that is done separately.
    SetUp();
    out_.str("");
    c.change();
    const base::Status got = c.production ? run_production_preflight(pub(), identity(), context())
                                          : run_public_release_preflight(pub(), context());
    EXPECT_EQ(text(got), c.expected) << c.name;
    // A failed check must leave no partial report behind.
    EXPECT_EQ(out_.str(), "") << c.name;
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
