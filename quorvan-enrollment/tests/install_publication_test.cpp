// A release published from its payload folder into ProgramData in the journal's two passes.
#include "quorvan_enrollment/installer/install_publication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;

// Only a demo build's anchor has its private halves at hand to lay out a release for.
#ifdef QUORVAN_DEMO_ANCHOR_DIR

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file under `folder`, by its path below it.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), folder).string()] = read_all(entry.path());
    }
  }
  return out;
}

// A machine whose release arrives in a payload folder; what the layout program installed of it
// under Gen2 is taken away, so the publication places it again.
class InstallPublication : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                                {"--route-service", QUORVAN_RUNTIME_PIPE_SERVICE, "--demo-anchor",
                                 QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                                 QUORVAN_INSTALL_LAYOUT, "--payload", payload().string()}),
              0);
    // The install plan makes Gen2 under its policy before the publication's first pass.
    fs::remove_all(gen2());
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine_.root()));
    digest_ = platform::sha256(read_all(payload() / "public-install.json"));
    checkpoint_.installation.fill(0x31);
    checkpoint_.phase = 1;
    checkpoint_.fresh_origin = true;
    checkpoint_.install_record = digest_;
    checkpoint_.binding.candidate = digest_;
    trusted_digest_override() = digest_;
  }
  void TearDown() override { trusted_digest_override().reset(); }

  fs::path payload() const { return machine_.root() / "payload"; }
  fs::path gen2() const { return machine_.root() / "ProgramData" / "Quorvan" / "Gen2"; }
  fs::path updates() const { return machine_.root() / "ProgramData" / "Quorvan" / "Updates"; }
  InstallStoreView store() {
    return {[this]() -> base::Result<StoreCheckpoint, MigrationError> { return checkpoint_; }};
  }
  base::Result<void, MigrationError> publish() {
    return publish_install_payload(store(), payload());
  }

  test::TemporaryMachine machine_;
  StoreCheckpoint checkpoint_;
  Digest32 digest_{};
};

TEST_F(InstallPublication, TheDriverPassPlacesTheReleaseAndARepeatChangesNothing) {
  auto published = publish();
  ASSERT_TRUE(published.ok()) << published.error().debug();
  const auto placed = tree(gen2());
  EXPECT_EQ(placed.at("public-install.json"), read_all(payload() / "public-install.json"));
  EXPECT_EQ(placed.at("Boundary/QuorvanRecovery.exe"), read_all(payload() / "QuorvanRecovery.exe"));
  EXPECT_EQ(placed.count("public-components.anchor"), 1u);
  EXPECT_EQ(placed.count("public-components.ready"), 0u);
  EXPECT_EQ(read_all(updates() / "gen2-boundary.json"), read_all(payload() / "gen2-boundary.json"));
  // The configuration store's first state is the approved configuration's.
  auto files = verify_install_approved_configuration(
      read_all(payload() / "approved-configuration.json"),
      migration::verify_install_record(read_all(payload() / "public-install.json"), digest_)
          ->authority);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(placed.at("Configuration/configuration-data-0"), files->data0);
  EXPECT_EQ(placed.at("Configuration/configuration-selector-1"), files->selector1);

  auto again = publish();
  ASSERT_TRUE(again.ok()) << again.error().debug();
  EXPECT_EQ(tree(gen2()), placed);
}

// The installer engine sets no trusted cell: its built-in digest is what it trusts, and a
// built-in digest of another release trusts nothing of this one.
TEST_F(InstallPublication, TheInstallerEnginesBuiltInDigestStandsForTheEmptyCell) {
  trusted_digest_override().reset();
  Digest32 other = digest_;
  other[0] ^= 1;
  migration::register_built_payload_manifest_digest(base::hex_encode(other));
  auto refused = publish();
  migration::register_built_payload_manifest_digest(base::hex_encode(digest_));
  auto published = publish();
  migration::register_built_payload_manifest_digest("");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
  ASSERT_TRUE(published.ok()) << published.error().debug();
  EXPECT_EQ(read_all(gen2() / "public-install.json"), read_all(payload() / "public-install.json"));
}

TEST_F(InstallPublication, AnInterruptedMemberIsCompletedAndAReplacedOneRefused) {
  ASSERT_TRUE(publish().ok());
  const fs::path recovery = gen2() / "Boundary" / "QuorvanRecovery.exe";
  const std::string whole = read_all(recovery);
  std::ofstream(recovery, std::ios::binary | std::ios::trunc) << whole.substr(0, 4);
  auto completed = publish();
  ASSERT_TRUE(completed.ok()) << completed.error().debug();
  EXPECT_EQ(read_all(recovery), whole);

  // The components pass finds the member complete only by its digest.
  std::ofstream(recovery, std::ios::binary | std::ios::trunc) << std::string(whole.size(), 'x');
  checkpoint_.phase = 4;
  auto refused = publish();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  EXPECT_FALSE(fs::exists(gen2() / "public-components.ready"));
}

// The components pass verifies the placed release, deploys the programs and marks the
// components ready.
TEST_F(InstallPublication, TheComponentsPassDeploysTheProgramsAndMarksTheComponentsReady) {
  test::ManagerProcess daemon(machine_.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(daemon.ready());
  ASSERT_TRUE(publish().ok());
  checkpoint_.phase = 4;
  auto components = publish();
  ASSERT_TRUE(components.ok()) << components.error().debug();
  EXPECT_TRUE(fs::exists(machine_.root() / "Program Files" / "Quorvan" / "QuorvanClient.exe"));
  EXPECT_TRUE(fs::exists(machine_.root() / "ProgramData" / "Quorvan" / "Updates" /
                         "public-deployment.ready"));
  EXPECT_TRUE(fs::exists(gen2() / "public-components.ready"));
}

TEST_F(InstallPublication, RefusesBeforeAnyFolderIsOpened) {
  const struct {
    const char* what;
    std::function<void()> change;
    MigrationError expected;
  } cases[] = {
      {"no trusted digest", [] { trusted_digest_override().reset(); }, MigrationError::Untrusted},
      {"verify_driver", [this] { checkpoint_.phase = 3; }, MigrationError::Binding},
      {"an earlier product", [this] { checkpoint_.fresh_origin = false; }, MigrationError::Binding},
      {"a removal", [this] { checkpoint_.removal_recorded = true; }, MigrationError::Binding},
      {"another release", [this] { checkpoint_.install_record[0] ^= 1; }, MigrationError::Binding},
      {"a blocked store", [this] { checkpoint_.write_blocked = true; },
       MigrationError::Persistence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StoreCheckpoint saved = checkpoint_;
    c.change();
    auto refused = publish();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_FALSE(fs::exists(gen2() / "Boundary"));
    EXPECT_FALSE(fs::exists(gen2() / "public-components.anchor"));
    checkpoint_ = saved;
    trusted_digest_override() = digest_;
  }
}

#endif  // QUORVAN_DEMO_ANCHOR_DIR

}  // namespace
}  // namespace quorvan::quorvan_enrollment
