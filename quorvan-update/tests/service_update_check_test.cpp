// Controls 128 and 129 under the service manager: the updater, given a test publisher's
// thumbprint and the tests' manifest key, checks a fixture download host on 127.0.0.1 and stages
// what it offers, or stages nothing when the manifest is refused; asked to apply, it starts the
// staged installer.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "manifest_json.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_update/update_engine.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/updater_controls.hpp"
#include "support/signed_manifests.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "support/installer_runs.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
namespace service = platform::service;
using namespace std::chrono_literals;

constexpr std::string_view kKid = "fixture-1";
// The tests' installer program: what the service starts once it is asked to apply it.
std::string installer_bytes() {
  std::ifstream in(QUORVAN_FAKE_INSTALLER_PROGRAM, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}
const std::string kInstaller = installer_bytes();

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string digest_of(std::string_view bytes) { return base::hex_encode(platform::sha256(bytes)); }

using test::thumbprint_of;

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// An installation whose updater service follows stable against the fixture download host.
struct ServiceMachine {
  ServiceMachine() {
    environment.set("ProgramData", (machine.root() / "ProgramData").string());
    fs::create_directories(updates());
    write_text(machine.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem",
               publisher.root_pem());
    // The installer's detached signature lies where the signer check looks for it.
    write_text(platform::signature_path_of(updates() / (digest_of(kInstaller) + ".exe")),
               publisher.sign_detached_timestamped(kInstaller));
    write_text(roots(), host.ca_pem());
    environment.set("QUORVAN_UPDATE_FIXTURE_KEYS",
                    std::string(kKid) + ":" + test::base64url(std::string_view(
                        reinterpret_cast<const char*>(test::manifest_signer().public_key().data()),
                        32)));
    environment.set("QUORVAN_UPDATE_FIXTURE_THUMBPRINT", thumbprint_of(publisher));
    environment.set("QUORVAN_UPDATE_FIXTURE_HOST", host.host());
    environment.set("QUORVAN_UPDATE_FIXTURE_PORT", std::to_string(host.port()));
    environment.set("QUORVAN_UPDATE_FIXTURE_ROOTS", roots().string());
    host.route("GET", "/files/setup.exe", [this](const testing::FixtureRequest&) {
      ++installer_fetches;
      testing::FixtureResponse r;
      r.body = kInstaller;
      return r;
    });
  }
  fs::path updates() const { return machine.root() / "ProgramData" / "Quorvan" / "Updates"; }
  fs::path roots() const { return machine.root() / "fixture-roots.pem"; }

  void publish(std::string_view kid, const platform::Ed25519KeyPair& signer = test::manifest_signer()) {
    Manifest m = test::good_manifest(Channel::stable, "2.0.0");
    m.published_at = seconds_now() - 60;
    m.expires_at = m.published_at + 86'400;
    m.installer.url = "https://download.quorvan.com/files/setup.exe";
    m.installer.size = kInstaller.size();
    m.installer.sha256 = digest_of(kInstaller);
    m.authenticode_thumbprints = {thumbprint_of(publisher)};
    const std::string envelope = test::envelope_signed_by(signer, base::json::write_json(m), kid);
    host.route("GET", "/download/updates/windows-stable.json",
               [envelope](const testing::FixtureRequest&) {
                 testing::FixtureResponse r;
                 r.body = envelope;
                 return r;
               });
  }

  // Starts the service, asks it to check (and, when `apply`, to apply what it staged) and stops
  // it: the stop queued behind the check is served only once the check has ended.
  void check_through_service(bool apply = false) {
    ::quorvan::test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());
    auto scm = platform::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    platform::ServiceConfig config;
    config.binary_path = QUORVAN_FIXTURE_UPDATER_PROGRAM;
    ASSERT_TRUE(scm->create_service(kUpdaterServiceName, config).ok());
    ASSERT_TRUE(scm->start_service(kUpdaterServiceName).ok());
    ASSERT_TRUE(scm->wait_for_state(kUpdaterServiceName, service::kRunning, 30s).ok());
    auto check = scm->deliver_control(kUpdaterServiceName, kCheckNowControl);
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->answer, 0u);
    if (apply) {
      auto applying = scm->deliver_control(kUpdaterServiceName, kApplyRequestedControl);
      ASSERT_TRUE(applying.ok());
      EXPECT_EQ(applying->answer, 0u);
    }
    ASSERT_TRUE(scm->stop_service(kUpdaterServiceName).ok());
    auto stopped = scm->wait_for_state(kUpdaterServiceName, service::kStopped, 60s);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  }

  // The names of the files in the Updates folder.
  std::set<std::string> update_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(updates())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::atomic<int> installer_fetches{0};
  ::quorvan::test::TemporaryMachine machine;
  testing::ScopedEnvironment environment;
  testing::TestPublisher publisher{"Quorvan Installer Signer"};
  testing::FixtureBackend host;
};

using test::RunningCopy;

TEST(ServiceUpdateCheck, CheckNowStagesAVerifiedUpdate) {
  ServiceMachine m;
  m.publish(kKid);
  // With the client open and nothing asked, the staged update waits.
  RunningCopy client(m.machine.root() / "client", "QuorvanClient.exe");
  m.check_through_service();
  const std::string digest = digest_of(kInstaller);
  EXPECT_EQ(read_text(m.updates() / (digest + ".exe")), kInstaller);
  const auto status = read_status(m.updates());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->phase, UpdatePhase::ready);
  EXPECT_EQ(status->available, "2.0.0");
  EXPECT_EQ(status->installed, "1.0.11");
  const Persisted state = parse_persisted(read_text(m.updates() / "state.json"));
  ASSERT_TRUE(state.staged);
  EXPECT_EQ(state.staged->sha256, digest);
  const std::string log = read_text(m.updates() / "updater.log");
  EXPECT_NE(log.find(" staged 2.0.0 (" + digest + ")\n"), std::string::npos) << log;
}

TEST(ServiceUpdateCheck, ApplyRequestedStartsTheStagedInstaller) {
  ServiceMachine m;
  m.publish(kKid);
  RunningCopy client(m.machine.root() / "client", "QuorvanClient.exe");
  test::expect_installer_run(m.updates());
  m.check_through_service(true);
  EXPECT_EQ(test::installer_run(m.updates()), test::full_installer_run(m.updates()));
  const auto status = read_status(m.updates());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->phase, UpdatePhase::installing);
  EXPECT_TRUE(status->apply_requested);
  EXPECT_EQ(parse_persisted(read_text(m.updates() / "state.json")).attempts.at("2.0.0"), 1u);
  const std::string log = read_text(m.updates() / "updater.log");
  EXPECT_NE(log.find(" installing 2.0.0\n"), std::string::npos) << log;
}

// A manifest no compiled key verifies, whether its key id is unknown or another key signed it
// under a known id, is refused before anything is fetched: no installer or part of one is
// downloaded, and the Updates folder gains only the check's own records.
TEST(ServiceUpdateCheck, ARefusedManifestStagesNothing) {
  const auto stranger = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5a);
    return std::move(platform::Ed25519KeyPair::from_seed(seed)).value();
  }();
  const struct {
    const char* name;
    std::string_view kid;
    const platform::Ed25519KeyPair& signer;
    std::string refusal;
  } cases[] = {
      {"the right key under an id this build does not know", "stranger-1", test::manifest_signer(),
       "release manifest signed by an unknown key"},
      {"another key under the build's id", kKid, stranger, "release manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceMachine m;
    m.publish(c.kid, c.signer);
    const std::set<std::string> before = m.update_files();
    m.check_through_service();
    EXPECT_EQ(m.installer_fetches.load(), 0);
    std::set<std::string> added;
    for (const std::string& name : m.update_files()) {
      if (!before.contains(name)) added.insert(name);
    }
    EXPECT_EQ(added, (std::set<std::string>{"state.json", "status.json", "updater.log"}));
    EXPECT_FALSE(parse_persisted(read_text(m.updates() / "state.json")).staged);
    const auto status = read_status(m.updates());
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->phase, UpdatePhase::idle);
    EXPECT_EQ(status->installed, "1.0.11");
    EXPECT_FALSE(status->available.has_value());
    EXPECT_EQ(status->message, "Couldn't check for updates. Quorvan will try again later.");
    const std::string log = read_text(m.updates() / "updater.log");
    EXPECT_NE(log.find(" check failed: stable update channel: " + c.refusal + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(" staged "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace quorvan::quorvan_update
