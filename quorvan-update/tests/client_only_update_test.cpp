// The committed client version as the marker and the receipt in the Updates folder give it, and
// the client-only installer's command line and log.

#include "quorvan_update/client_only_update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_update/service_start.hpp"
#include "quorvan_update/staged_apply.hpp"
#include "quorvan_update/update_engine.hpp"
#include "support/installed_boundary.hpp"
#include "support/installer_runs.hpp"
#include "support/signed_manifests.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

// The contents of the two installed programs. The receipt's new digests are made from them, so
// changing a program on disk without changing the receipt makes the two disagree.
const std::string kLauncher = "launcher program";
const std::string kClient = "client program";
const std::string kBoundary = R"({"boundary":"installed"})";
// 32 lower-case hex digits, the shape the check accepts: the table below shows that 31 digits or
// an upper-case letter are refused.
const std::string kBackup = "0123456789abcdef0123456789abcdef";

std::string digest_of(std::string_view bytes) {
  return base::hex_encode(platform::sha256(bytes));
}

// A valid receipt for 1.0.4 to 1.1.0, which tests then break in one place. Its baseline and new
// digests match what CommittedVersion puts on disk; the old digests only have the right shape, 64
// lower-case hex characters.
migration::ClientTransaction receipt(std::string phase = "committed") {
  migration::ClientTransaction r;
  r.schema = 1;
  r.backup_id = kBackup;
  r.phase = std::move(phase);
  r.baseline_sha256 = digest_of(kBoundary);
  r.old_version = "1.0.4";
  r.version = "1.1.0";
  r.old = {{"Quorvan.exe", std::string(64, 'a')}, {"QuorvanClient.exe", std::string(64, 'b')}};
  r.next = {{"Quorvan.exe", digest_of(kLauncher)}, {"QuorvanClient.exe", digest_of(kClient)}};
  return r;
}

// Folds version and error into one string, so a table row can state either outcome as plain text
// and a mismatch prints the real message.
std::string text_of(const base::Result<quorvan_enrollment::SemanticVersion>& version) {
  return version.ok() ? version_text(version.value()) : "error: " + version.error().message;
}

// Writes the receipt by hand without escaping, so its values must not contain quotes or
// backslashes.
std::string json_of(const migration::ClientTransaction& r) {
  auto files = [](const std::map<std::string, std::string>& entries) {
    std::string out = "{";
    for (const auto& [name, digest] : entries) {
      // The text is just the opening brace before the first entry, size 1, so the comma goes only
      // between entries.
      if (out.size() > 1) out += ",";
      out += "\"" + name + "\":\"" + digest + "\"";
    }
    return out + "}";
  };
  return "{\"schema\":" + std::to_string(r.schema) + ",\"backup_id\":\"" + r.backup_id +
         "\",\"phase\":\"" + r.phase + "\",\"baseline_sha256\":\"" + r.baseline_sha256 +
         "\",\"old_version\":\"" + r.old_version + "\",\"version\":\"" + r.version +
         "\",\"old\":" + files(r.old) + ",\"next\":" + files(r.next) + "}";
}

// Each refusal row starts from a receipt that is otherwise valid and breaks one rule, through the
// phase, the marker or an edit. The expected text is the whole message, so a row fails if another
// rule catches it first.
TEST(ClientTransactionCheck, EachRuleHasItsOwnRefusal) {
  using Edit = void (*)(migration::ClientTransaction&);
  const struct {
    std::string what;
    std::string phase;
    Edit edit;
    std::string marker;
    std::string result;
  } cases[] = {
      {"committed, marker at the new version", "committed", nullptr, "1.1.0", "1.1.0"},
      {"committed, marker still old", "committed", nullptr, "1.0.4", "1.1.0"},
      {"committed, a third marker", "committed", nullptr, "1.0.9",
       "error: client marker/commit mismatch"},
      {"prepared, marker old", "prepared", nullptr, "1.0.4", "1.0.4"},
      {"rolled back, marker old", "rolled_back", nullptr, "1.0.4", "1.0.4"},
      {"prepared, marker already new", "prepared", nullptr, "1.1.0",
       "error: prepared rollback cannot cross committed version"},
      {"unknown phase", "done", nullptr, "1.0.4", "error: client transaction schema/phase"},
      {"schema 2", "committed", [](auto& r) { r.schema = 2; }, "1.0.4",
       "error: client transaction schema/phase"},
      {"short backup", "committed", [](auto& r) { r.backup_id.pop_back(); }, "1.0.4",
       "error: client backup identity"},
      {"upper-case backup", "committed", [](auto& r) { r.backup_id[0] = 'A'; }, "1.0.4",
       "error: client backup identity"},
      {"malformed version", "committed", [](auto& r) { r.version = "1.1"; }, "1.0.4",
       "error: invalid semantic version \"1.1\""},
      {"malformed marker", "committed", nullptr, "v1.0.4",
       "error: invalid semantic version \"v1.0.4\""},
      {"same versions", "committed", [](auto& r) { r.version = r.old_version; }, "1.0.4",
       "error: client transaction version ordering"},
      {"a third program", "committed",
       [](auto& r) { r.old["QuorvanUpdate.exe"] = r.old["Quorvan.exe"]; }, "1.0.4",
       "error: client transaction file scope"},
      {"no launcher", "committed", [](auto& r) { r.next.erase("Quorvan.exe"); }, "1.0.4",
       "error: client transaction file scope"},
      {"upper-case digest", "committed", [](auto& r) { r.old["Quorvan.exe"][3] = 'A'; }, "1.0.4",
       "error: client transaction hash shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = receipt(c.phase);
    // A null edit leaves the receipt as built; such rows vary only the phase or the marker.
    if (c.edit != nullptr) c.edit(r);
    EXPECT_EQ(text_of(check_client_transaction(r, c.marker)), c.result);
  }
}

// An installation on a temporary machine: the Updates folder with the boundary, and the two
// programs. SetUp writes neither the marker nor the receipt, since which of them exist is what the
// tests vary.
class CommittedVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(updates_);
    fs::create_directories(install_);
    put(install_ / "Quorvan.exe", kLauncher);
    put(install_ / "QuorvanClient.exe", kClient);
    put(updates_ / "gen2-boundary.json", kBoundary);
  }
  static void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read() const { return text_of(read_committed_client_version(updates_)); }

  ::quorvan::test::TemporaryMachine machine_;
  // These paths are built from machine_, so it has to stay declared above them: members are
  // initialized in the order of their declaration.
  fs::path updates_ = machine_.root() / "ProgramData" / "Quorvan" / "Updates";
  fs::path install_ = machine_.root() / "Program Files" / "Quorvan";
};

TEST_F(CommittedVersion, WithoutAReceiptTheMarkerDecides) {
  // The line ending is not part of the version, so a marker written with one reads the same as a
  // bare one.
  put(updates_ / "gen2-client-version", "1.0.4\r\n");
  EXPECT_EQ(read(), "1.0.4");
  put(updates_ / "gen2-client-version", "1.0.4-rc.1");
  EXPECT_EQ(read(), "1.0.4-rc.1");
  put(updates_ / "gen2-client-version", "1.0");
  EXPECT_EQ(read(), "error: invalid semantic version \"1.0\"");
  // 5 characters and 123 spaces make 128 bytes, the longest marker accepted. One more space gives
  // 129, and the file is refused although its trimmed text would be the same version.
  put(updates_ / "gen2-client-version", "1.0.4" + std::string(123, ' '));
  EXPECT_EQ(read(), "1.0.4");
  put(updates_ / "gen2-client-version", "1.0.4" + std::string(124, ' '));
  EXPECT_EQ(read(), "error: protected client receipt refused: Evidence");
  // A missing marker is an error, not a version of its own, and its refusal has a different kind
  // from that of an oversized one.
  fs::remove(updates_ / "gen2-client-version");
  EXPECT_EQ(read(), "error: protected client receipt refused: Persistence");
}

// Walks one installation through changes to the receipt, the programs and the boundary. The steps
// depend on each other: each change is undone or replaced before the next, so that only one thing
// is wrong at a time.
TEST_F(CommittedVersion, AReceiptCountsOnlyForTheInstalledBoundaryAndPrograms) {
  put(updates_ / "gen2-client-version", "1.0.4");
  // The marker still says 1.0.4, so the 1.1.0 read here can come only from the committed receipt.
  put(updates_ / "gen2-client-transaction.json", json_of(receipt()));
  EXPECT_EQ(read(), "1.1.0");

  put(updates_ / "gen2-client-transaction.json", json_of(receipt("prepared")));
  EXPECT_EQ(read(), "1.0.4");

  // A prepared receipt needs no committed programs; a committed one does.
  put(install_ / "QuorvanClient.exe", "another client");
  EXPECT_EQ(read(), "1.0.4");
  put(updates_ / "gen2-client-transaction.json", json_of(receipt()));
  EXPECT_EQ(read(), "error: client commit executable mismatch");
  put(install_ / "QuorvanClient.exe", kClient);

  // One added space leaves the JSON equal in meaning but changes its digest, which shows that the
  // boundary is compared by its bytes.
  put(updates_ / "gen2-boundary.json", kBoundary + " ");
  EXPECT_EQ(read(), "error: client commit belongs to another boundary");
  // One byte over the limit gets the message about the bound, not the one about another boundary,
  // so the size decides before the digest does.
  put(updates_ / "gen2-boundary.json", std::string(kBoundaryFileLimit + 1, ' '));
  EXPECT_EQ(read(), "error: client baseline bound");
  put(updates_ / "gen2-boundary.json", kBoundary);

  put(updates_ / "gen2-client-transaction.json", json_of(receipt()) + ",");
  // Only the start of the message is compared, because what follows is the detail of the parse
  // failure.
  EXPECT_EQ(read().rfind("error: invalid client transaction: ", 0), 0u) << read();
  // Spaces alone would not parse either, so the different message shows that the size is refused
  // before the text is parsed.
  put(updates_ / "gen2-client-transaction.json", std::string(kClientTransactionLimit + 1, ' '));
  EXPECT_EQ(read(), "error: protected client receipt refused: Evidence");
}

// A Gen2 installation starts its engine on the committed client and the installed boundary.
TEST_F(CommittedVersion, AGen2StartUpTakesTheCommittedVersionAndTheBaseline) {
  testing::ScopedEnvironment environment;
  environment.set("ProgramData", (machine_.root() / "ProgramData").string());
  // The release carries its key as text, an identifier and a colon followed by the base64url form
  // of the raw key bytes.
  const auto& key = test::manifest_signer().public_key();
  const ReleaseData release{
      "1.0.4",
      "https://download.quorvan.com/download/updates/",
      "test-1-20260101:" +
          test::base64url(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
      {},
      "quorvan.com",
      {}};
  // Newer than the release's own 1.0.4, so the installed version expected below can come only from
  // the marker.
  put(updates_ / "gen2-client-version", "1.0.5");
  // Updates and the boundary manifest as the installer makes and writes them: the baseline is
  // read under the folder's policy.
  auto bare = start_update_engine(release);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message, "protected update directory refused: Untrusted");
  ASSERT_TRUE(::quorvan::testing::describe_machine_folders(machine_.root()));
  ASSERT_TRUE(::quorvan::testing::describe_as_product(updates_));
  auto undescribed = start_update_engine(release);
  ASSERT_FALSE(undescribed.ok());
  EXPECT_EQ(undescribed.error().message, "installed routing baseline refused: Untrusted");
  ASSERT_TRUE(::quorvan::testing::describe_as_product(updates_ / "gen2-boundary.json"));
  auto engine = start_update_engine(release);
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  EXPECT_EQ(version_text(engine->settings.installed), "1.0.5");
  // The baseline is the digest of the boundary file's bytes, the same form the receipt carries.
  EXPECT_EQ(engine->settings.installed_baseline, digest_of(kBoundary));

  // A pre-release sorts below its release, so 1.0.4-rc.1 is older than the release's 1.0.4 and
  // counts as a rollback.
  put(updates_ / "gen2-client-version", "1.0.4-rc.1");
  EXPECT_EQ(start_update_engine(release).error().message, "Gen2 client version rollback");
  fs::remove(updates_ / "gen2-client-version");
  EXPECT_EQ(start_update_engine(release).error().message,
            "protected client receipt refused: Persistence");
}

// Spells the arguments out in full and in order. The installer runs below build their expectation
// from the same function, so a changed argument would show here and not there.
TEST(ClientInstaller, TakesTheBaselineAndTheLogInItsCommandLine) {
  const std::string baseline(64, 'c');
  EXPECT_EQ(client_installer_arguments(baseline, "/u/gen2-client-install.log"),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCANCEL",
                                      "/QUORVANUPDATE=1", "/BASELINESHA256=" + baseline,
                                      "/LOG=/u/gen2-client-install.log"}));
}

TEST(ClientInstaller, ItsLogMovesAsideAndTheNameMustBeFree) {
  ::quorvan::test::TemporaryMachine machine;
  const fs::path updates = machine.root();
  const fs::path log = updates / "gen2-client-install.log";
  const fs::path old = updates / "gen2-client-install.old.log";
  // With no log yet, the call still returns the path for the new one and creates nothing.
  EXPECT_EQ(rotate_client_installer_log(updates).value(), log);
  EXPECT_FALSE(fs::exists(old));

  std::ofstream(log) << "this run";
  std::ofstream(old) << "the run before";
  // Both logs exist now. The current one replaces the old one, so "the run before" is gone and the
  // name is free for the next run.
  EXPECT_EQ(rotate_client_installer_log(updates).value(), log);
  EXPECT_FALSE(fs::exists(log));
  std::ifstream in(old);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "this run");

  // A folder in the log's place cannot be moved over the old log.
  fs::create_directory(log);
  auto refused = rotate_client_installer_log(updates);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message.rfind("moving the previous client-only installer log aside: ", 0), 0u)
      << refused.error().message;
}

// A staged client-only 1.1.0 over the committed 1.0.4, its installer the tests' installer
// program, which commits the version it finds in "installer-commits" and exits with the code in
// "installer-exit".
class ClientOnlyInstallerRun : public CommittedVersion {
 protected:
  // The base set-up has to come first, because it makes the Updates folder that the marker and the
  // staged installer are written into.
  void SetUp() override {
    CommittedVersion::SetUp();
    environment_.set("ProgramData", (machine_.root() / "ProgramData").string());
    put(updates_ / "gen2-client-version", "1.0.4");
    std::ifstream in(QUORVAN_FAKE_INSTALLER_PROGRAM, std::ios::binary);
    installer_.assign(std::istreambuf_iterator<char>(in), {});
    // The staged file is named after the SHA-256 of its own bytes, which are also what the staged
    // digest and size in open are taken from.
    const fs::path staged_file = updates_ / (digest_of(installer_) + ".exe");
    put(staged_file, installer_);
    // A file written through a stream is not executable, so the owner's bit is added for the
    // installer to be started.
    fs::permissions(staged_file, fs::perms::owner_exec, fs::perm_options::add);
  }
  // Writes a fresh state.json with the update staged and opens an engine on it. Calling it again
  // in a test therefore brings the staged update back after a run, while the other files in the
  // folder stay as that run left them.
  UpdateEngine open(const std::string& baseline = digest_of(kBoundary)) const {
    Persisted persisted;
    Staged& staged = persisted.staged.emplace();
    staged.version = "1.1.0";
    staged.sha256 = digest_of(installer_);
    staged.size = installer_.size();
    staged.notes_url = "https://download.quorvan.com/notes/1.1.0";
    staged.thumbprints = {"0123456789ABCDEF0123456789ABCDEF01234567"};
    // One day ahead of the clock, 86,400 seconds, so the staged release does not expire during a
    // test whenever it is run.
    staged.expires_at =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() +
                                   86'400);
    staged.client_only = ClientOnly{5, baseline};
    put(updates_ / "state.json", format_persisted(persisted));
    EngineSettings settings;
    settings.updates = updates_;
    settings.manifest_base =
        parse_update_url("https://download.quorvan.com/download/updates/").value();
    settings.installed = *quorvan_enrollment::parse_semantic_version("1.0.4");
    settings.trusted_signer_thumbprints = {"0123456789ABCDEF0123456789ABCDEF01234567"};
    // Accepts whatever file it is given, so these tests do not depend on a signature on the tests'
    // installer program.
    settings.signer_check = [](const fs::path&, std::span<const std::string>) {
      return base::Result<void>{};
    };
    settings.web_site_host = "quorvan.com";
    auto engine = open_engine(std::move(settings));
    EXPECT_TRUE(engine.ok()) << engine.error().message;
    return std::move(engine).value();
  }
  // Gives an empty string when the file is absent, so the tests that expect no run look for the
  // file itself instead.
  std::string ran() const {
    std::ifstream in(updates_ / "installer-ran");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What the installer program records of its run: one argument per line, then the Updates folder.
  // The baseline must be the one open was given, since it is part of the arguments.
  std::string expected_run(const std::string& baseline = digest_of(kBoundary)) const {
    std::string out;
    for (const auto& argument :
         client_installer_arguments(baseline, updates_ / "gen2-client-install.log")) {
      out += argument + "\n";
    }
    return out + updates_.string() + "\n";
  }

  testing::ScopedEnvironment environment_;
  std::string installer_;
  // The services as they stood before the installer. A run compares them with what its callback
  // returns afterwards, and any difference fails the update.
  const std::vector<std::string> services_{"route:1", "recovery:0", "driver:0"};
};

// Takes one installation through a deferral, a run that commits nothing and a run that commits.
// The exit code misleads on purpose in both runs, 0 in the failing one and 3 in the successful
// one, so only the committed version can explain the results.
TEST_F(ClientOnlyInstallerRun, OnlyTheCommittedVersionCounts) {
  const auto same_services = [this] { return base::Result<std::vector<std::string>>(services_); };
  // While the client runs nothing starts, and the update stays staged.
  auto engine = open();
  put(updates_ / "gen2-client-install.log", "the earlier run");
  {
    // The copy runs from a folder outside the installation, so it is the program's name that
    // defers the update, not its place. The block ends its life before the next run, which must
    // not be deferred.
    test::RunningCopy client(machine_.root() / "elsewhere", "QuorvanClient.exe");
    auto deferred = run_client_only_installer(engine, services_, same_services);
    ASSERT_TRUE(deferred.ok()) << deferred.error().message;
    EXPECT_EQ(deferred.value(), ClientOnlyRun::deferred);
  }
  EXPECT_FALSE(fs::exists(updates_ / "installer-ran"));
  // The earlier log is still in place, so a deferral is decided before the log is moved aside.
  EXPECT_TRUE(fs::exists(updates_ / "gen2-client-install.log"));

  // Exit 0, but the marker still on the old version and no receipt.
  auto run = run_client_only_installer(engine, services_, same_services);
  ASSERT_FALSE(run.ok()) << "deferred for:\n" << test::client_named_programs();
  EXPECT_EQ(run.error().message,
            "client-only installer did not commit its exact target version (exit Some(0))");
  // The installer did run with the full command line, so the failure lies in what it left behind
  // and not in its start.
  EXPECT_EQ(ran(), expected_run());
  // The update stays staged after the failure.
  ASSERT_TRUE(engine.persisted.staged.has_value());

  // A non-zero exit with the staged version committed is done; the earlier log moved aside.
  put(updates_ / "gen2-client-install.log", "the earlier run");
  put(updates_ / "installer-commits", "1.1.0");
  put(updates_ / "installer-exit", "3");
  // Opened again so that the run starts from a newly written staged state and not from what the
  // failed run left in the engine.
  engine = open();
  run = run_client_only_installer(engine, services_, same_services);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run.value(), ClientOnlyRun::done)
      << "deferred for:\n" << test::client_named_programs();
  // Success changes the engine itself: the status shows the new version and an idle phase, and
  // nothing is staged any more.
  EXPECT_EQ(engine.status.installed, "1.1.0");
  EXPECT_EQ(engine.status.phase, UpdatePhase::idle);
  EXPECT_FALSE(engine.persisted.staged.has_value());
  std::ifstream old(updates_ / "gen2-client-install.old.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "the earlier run");
}

// Two failures that leave the update undone: services that differ after the installer, and an
// installer that cannot be started.
TEST_F(ClientOnlyInstallerRun, AChangedServiceOrAFailedStartFailsTheUpdate) {
  put(updates_ / "installer-commits", "1.1.0");
  auto engine = open();
  auto run = run_client_only_installer(engine, services_, [] {
    // Only the route entry differs from services_, route:2 against route:1, and that is enough to
    // fail the update although 1.1.0 was committed.
    return base::Result<std::vector<std::string>>(
        std::vector<std::string>{"route:2", "recovery:0", "driver:0"});
  });
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message, "Gen2 SCM identity changed during client-only update");
  ASSERT_TRUE(engine.persisted.staged.has_value());

  // The first run left this file behind. Without removing it, the last expectation would see that
  // run and not the second one.
  fs::remove(updates_ / "installer-ran");
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "CreateProcessW", 2).ok());
  engine = open();
  // The empty list would count as changed services, so the start error expected below shows that
  // the failed start ends the run before that comparison matters.
  run = run_client_only_installer(engine, services_, [] {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  });
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message.rfind("starting Gen2 client-only installer: ", 0), 0u)
      << run.error().message;
  EXPECT_FALSE(fs::exists(updates_ / "installer-ran"));
}

// The same update on an installation whose boundary and Gen2 services are laid as the installer
// leaves them.
class Gen2ClientOnlyUpdate : public ClientOnlyInstallerRun {
 protected:
  void SetUp() override {
    ClientOnlyInstallerRun::SetUp();
    // A fatal failure inside a helper returns only from the helper, so this wrapper is needed to
    // end the set-up as well.
    ASSERT_NO_FATAL_FAILURE(installed_.lay(machine_.root()));
  }
  test::InstalledBoundary installed_;
};

// Goes through apply_staged_update instead of calling the installer step directly, so the service
// comparison and the boundary come from the laid installation and not from the test's own
// callback.
TEST_F(Gen2ClientOnlyUpdate, TheStagedApplyHoldsTheBoundaryAroundTheInstaller) {
  put(updates_ / "installer-commits", "1.1.0");
  // A release built for another boundary starts nothing and stays staged.
  auto engine = open();
  // open() was called with its default, the digest of kBoundary, which is not the baseline of the
  // boundary laid in SetUp, so the apply is refused before the installer starts.
  auto refused = testing::run_coroutine(apply_staged_update(engine));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Gen2 baseline differs from signed release");
  EXPECT_FALSE(fs::exists(updates_ / "installer-ran"));
  EXPECT_TRUE(engine.persisted.staged.has_value());

  // Taken from the laid installation, so the staged release, the boundary on disk and the expected
  // command line agree on one value.
  const std::string baseline = installed_.release().baseline_sha256;
  engine = open(baseline);
  auto applied = testing::run_coroutine(apply_staged_update(engine));
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(ran(), expected_run(baseline));
  EXPECT_EQ(engine.status.installed, "1.1.0");
  EXPECT_FALSE(engine.persisted.staged.has_value());
}

// A client-only setup that also stops and starts the route service: the update fails and stays
// staged, the committed client is still the old one, and the route service runs.
TEST_F(Gen2ClientOnlyUpdate, ASetupThatTouchesTheRouteServiceFailsTheUpdateAndLeavesItRunning) {
  // The program's path is put in single quotes, as this text becomes part of a shell command, and
  // the space at the end separates it from the verb that follows.
  const std::string control = std::string("'") + QUORVAN_SERVICE_CONTROL + "' ";
  const std::string route(migration::kRouteServiceName);
  // A service that reported stopped may still be ending its process, and the manager refuses a
  // start (1056) until it has: the setup tries the start again, as the installer's own start does.
  put(updates_ / "installer-also",
      control + "stop " + route + " --wait 30 && { for try in $(seq 600); do " + control +
          "start " + route + " && break; sleep 0.05; done; } && " + control + "query " + route +
          " --wait-state RUNNING --timeout 30");
  // Taken before the update, so that the process id can be compared with the one afterwards.
  auto route_before = installed_.services().query_service_status(migration::kRouteServiceName);
  ASSERT_TRUE(route_before.ok());
  const std::string baseline = installed_.release().baseline_sha256;
  auto engine = open(baseline);
  auto failed = testing::run_coroutine(apply_staged_update(engine));
  // What the service manager saw of the route service, for a failure's message.
  std::string history;
  // The history only explains a failure; if it cannot be read, the text stays empty and the test
  // goes on.
  if (auto lines = installed_.services().service_history(route); lines.ok()) {
    for (const std::string& line : lines.value()) history += line + "\n";
  }
  ASSERT_FALSE(failed.ok()) << "deferred for:\n" << test::client_named_programs();
  // Nothing was committed either, since no "installer-commits" file is laid here, yet the message
  // is about the services: they are compared before the committed version is.
  EXPECT_EQ(failed.error().message, "Gen2 SCM identity changed during client-only update")
      << history;
  EXPECT_EQ(ran(), expected_run(baseline));
  EXPECT_TRUE(engine.persisted.staged.has_value());
  // Read again from disk, so it shows the committed client itself and not the engine's view of it.
  EXPECT_EQ(text_of(read_committed_client_version(updates_)), "1.0.4");
  auto route_status = installed_.services().query_service_status(migration::kRouteServiceName);
  ASSERT_TRUE(route_status.ok());
  EXPECT_EQ(route_status->status.current_state, platform::service::kRunning) << history;
  // The setup did restart it: another process runs it now.
  EXPECT_NE(route_status->process_id, route_before->process_id) << history;
}

}  // namespace
}  // namespace quorvan::quorvan_update
