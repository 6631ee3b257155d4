/*
 * Loads the service's protected inputs from a temporary program folder and configuration store,
 * and checks both what a good load yields and the exact message of each refusal. The fixture pins
 * the digests of a CA file and a permit file in a signed authority, then hands the loader a
 * context whose clocks, identity source and program path are under the test's control. A test
 * changes the files or the identity members first and then loads through a new context.
 */
#include "protected_inputs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "v1_data_plane/configuration_frame.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"

#include <openssl/ssl.h>

namespace quorvan::v1_client_service {
namespace {

using namespace v1_data_plane;
using migration::MigrationError;

namespace fs = std::filesystem;
using testing::kNow;

// Folds a result into one string, so that a case table can list "ok" beside the exact refusal
// messages.
template <class T>
std::string outcome(const base::Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().message;
}

std::string public_roots() {
  std::ifstream in(std::string(platform::kPublicRootBundle), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ProtectedInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    permit_.assign(32, '\x33');
    use_inputs(ca_.certificate_pem(), permit_);
    fs::create_directories(boundary());
    // Sets exactly owner-only access, whatever the process umask left on the new folder.
    fs::permissions(boundary(), fs::perms::owner_all, fs::perm_options::replace);
    testing::install_first_store_state(
        dir_.path() / "store", encode_configuration_frame(signer_.envelope(testing::PayloadShape{}),
                                                          signer_.authority(), kNow)
                                   .value());
  }
  // Pins the digests of these inputs in the anchor and places them beside the program.
  void use_inputs(const std::string& ca, const std::string& permit) {
    // Both digests are set before the authority is rendered to text; rendered earlier, the text
    // would still pin the previous files. Cases that call dir_.put alone leave the digests behind
    // on purpose, which is what makes the file count as replaced.
    signer_.authority().service_ca_sha256 = platform::sha256(ca);
    signer_.authority().permit_sha256 = platform::sha256(permit);
    authority_text_ = signer_.authority_json();
    dir_.put("Program/Boundary/gen2-service-ca.pem", ca);
    dir_.put("Program/Boundary/gen2-permit.pub", permit);
  }
  fs::path boundary() const { return dir_.path() / "Program" / "Boundary"; }
  ProtectedInputsContext context() {
    ServiceClocks clocks{authority_text_, [] { return base::Result<std::uint64_t>(kNow); },
                         [] { return MonotonicInstant{} + std::chrono::hours(5); },
                         [this]() { return ConfigurationStore::open(dir_.path() / "store"); }};
    // The closures capture this and read the members when they are called. A set identity_ wins
    // over identity_error_, so a test of an identity error has to leave identity_ empty.
    IssuedIdentitySource source{
        [this](const std::string&, std::uint64_t) -> base::Result<IssuedIdentity, MigrationError> {
          if (identity_) return *identity_;
          return base::fail(identity_error_);
        },
        [this] { return base::Result<bool>(credentials_folder_present_); }, std::nullopt};
    // Only the folder of this path matters to the fixture: the inputs are placed beside it, and no
    // program file is put there.
    return {clocks, source, [this] { return base::Result<fs::path>(boundary() / "service"); },
            public_roots_};
  }

  testing::Signer signer_;
  quorvan::testing::TestCertificateAuthority ca_;
  testing::TemporaryDirectory dir_;
  std::string permit_;
  std::string authority_text_;
  std::string public_roots_ = public_roots();
  std::optional<IssuedIdentity> identity_;
  MigrationError identity_error_ = MigrationError::Evidence;
  bool credentials_folder_present_ = false;
};

TEST_F(ProtectedInputsTest, LoadsWithoutIssuedIdentity) {
  // Two ways of having no identity yet, both accepted: Evidence with the folder present, and
  // Persistence with the folder absent. Persistence with the folder present is a refusal, as the
  // table of refusals shows.
  for (auto [error, present] :
       {std::pair{MigrationError::Evidence, true}, std::pair{MigrationError::Persistence, false}}) {
    identity_error_ = error;
    credentials_folder_present_ = present;
    auto inputs = load_protected_service_inputs(context());
    ASSERT_TRUE(inputs.ok()) << inputs.error().message;
    EXPECT_EQ(inputs->view.sequence, 5u);
    EXPECT_EQ(inputs->view.targets.size(), 1u);
    EXPECT_EQ(inputs->handles.size(), 2u);
    EXPECT_EQ(inputs->view.transport, nullptr);
    EXPECT_FALSE(inputs->identity.has_value());
    // The same five hours that the context's monotonic clock gives, so the configuration is judged
    // at the very instant of its load.
    EXPECT_TRUE(
        ensure_configuration_current(inputs->view, MonotonicInstant{} + std::chrono::hours(5))
            .ok());
  }
}

TEST_F(ProtectedInputsTest, AnIssuedIdentityGivesTheTransportItsClientConfiguration) {
  auto leaf = ca_.issue("service", {}, {"service.quorvan.test"});
  identity_ = IssuedIdentity{
      leaf.certificate_pem, leaf.private_key_pem, IdentitySummary{"acct", "dev", 2, 100, 200}, {}};
  auto inputs = load_protected_service_inputs(context());
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  ASSERT_TRUE(inputs->view.identity.has_value());
  EXPECT_EQ(inputs->view.identity->generation, 2u);
  const auto& transport = inputs->view.transport;
  ASSERT_NE(transport, nullptr);
  ASSERT_NE(transport->tls, nullptr);
  EXPECT_EQ(std::string(transport->permit_key.begin(), transport->permit_key.end()), permit_);
  ASSERT_EQ(transport->roots->certificates_der.size(), 1u);
  // The configuration presents the issued leaf and verifies the relay.
  auto* context = transport->tls->native_handle();
  ASSERT_NE(SSL_CTX_get0_certificate(context), nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER);
  auto chain = platform::read_pem_certificates(leaf.certificate_pem);
  ASSERT_TRUE(chain.ok());
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. The
  // certificate comes from a get0 call and still belongs to the context, so it must not be freed.
  unsigned char* der = nullptr;
  const int length = i2d_X509(SSL_CTX_get0_certificate(context), &der);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)),
            chain->front());
  OPENSSL_free(der);
}

TEST_F(ProtectedInputsTest, RefusalsOfTheInputs) {
  quorvan::testing::TestCertificateAuthority other("Other CA");
  const std::string ca = ca_.certificate_pem();
  std::string seventeen;
  // The same certificate seventeen times over: copies count towards the number of CAs.
  for (int i = 0; i < 17; ++i) seventeen += ca;
  // The END line is 25 characters long, so adding 26 takes its newline too and the slice is one
  // whole PEM block.
  const std::string first_public_root =
      public_roots_.substr(0, public_roots_.find("-----END CERTIFICATE-----") + 26);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expected;
  };
  // The two size cases pad the CA with newlines, which adds bytes but no certificates: 262'144
  // bytes load and 262'145 are refused. Both go through use_inputs, so the digests match and only
  // the size can decide.
  const std::vector<Case> cases = {
      {"CA at its limit", [&] { use_inputs(ca + std::string(262'144 - ca.size(), '\n'), permit_); },
       "ok"},
      {"CA over its limit",
       [&] { use_inputs(ca + std::string(262'145 - ca.size(), '\n'), permit_); },
       "protected service input refused: Evidence"},
      {"empty permit", [&] { use_inputs(ca, ""); }, "empty protected release input"},
      {"seventeen CA certificates", [&] { use_inputs(seventeen, permit_); }, "service CA count"},
      {"public root among the CAs", [&] { use_inputs(ca + first_public_root, permit_); },
       "QUORVAN_V1_PEER_CA contains a public WebPKI root; relay peers must use a private CA"},
      {"CA replaced",
       [&] { dir_.put("Program/Boundary/gen2-service-ca.pem", other.certificate_pem()); },
       "stable immutable trust input changed"},
      {"permit replaced",
       [&] { dir_.put("Program/Boundary/gen2-permit.pub", std::string(32, '\x44')); },
       "production trust digest mismatch"},
      {"credentials folder present but unusable",
       [&] {
         // The error alone does not refuse the load; together with the folder being present it
         // does.
         identity_error_ = MigrationError::Persistence;
         credentials_folder_present_ = true;
       },
       "protected service input refused: Persistence"},
      {"identity window empty",
       [&] {
         // A window from 100 to 100 holds no instant. The next case uses 100 to 200, gets past
         // this check and is refused for its chain.
         identity_ = IssuedIdentity{"", "", IdentitySummary{"acct", "dev", 1, 100, 100}, {}};
       },
       "issued identity window"},
      {"identity not issued by the service CA",
       [&] {
         auto leaf = other.issue("service", {}, {"service.quorvan.test"});
         identity_ = IssuedIdentity{leaf.certificate_pem,
                                    leaf.private_key_pem,
                                    IdentitySummary{"acct", "dev", 1, 100, 200},
                                    {}};
       },
       "issued identity chain"},
  };
  for (const auto& c : cases) {
    identity_.reset();
    identity_error_ = MigrationError::Evidence;
    // Restores files and digests before each change, because some cases replace a file without its
    // digest and would otherwise spoil the case after them.
    use_inputs(ca, permit_);
    c.change();
    EXPECT_EQ(outcome(load_protected_service_inputs(context())), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
