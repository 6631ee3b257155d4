// What the machine holds, observed and decided: each state laid down on a model machine, and the
// decisions of the observations that need a whole store, from a table.
#include "quorvan_migration/plan/existing_installation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "platform/model/registry.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "support/sample_records.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;

// Three builds that the decisions tell apart: the one running, one registered as earlier, and one
// that is neither.
const Digest32 kThisBuild = testing::digest(3);
const Digest32 kEarlier = testing::digest(4);
const Digest32 kUnlisted = testing::digest(5);

InstallationDecision no_installation() { return {DecisionKind::NoInstallation, {}, {}}; }
InstallationDecision resume_current() { return {DecisionKind::ResumeCurrent, {}, {}}; }
// Refusals share one kind and differ only in their word, so the tests compare that word exactly.
InstallationDecision refused(std::string_view word) { return {DecisionKind::Refused, {}, word}; }
InstallationDecision replaceable(ReplaceableKind kind) {
  return {DecisionKind::Replaceable, kind, {}};
}

// Lays down product state on a model machine and asks for the decision. The trusted digest and the
// release data are process-wide, so SetUp sets them and TearDown must put them back, or they would
// leak into later tests.
class ExistingInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does. It
    // must therefore cope with a daemon that was never started.
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    trusted_digest_override() = kThisBuild;
    register_release_data({{kEarlier}, {}, {}});
  }
  void TearDown() override {
    trusted_digest_override().reset();
    register_release_data({});
  }
  fs::path product() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  // Creates the store's folder when it is missing, so even a call whose result is dropped changes
  // what the next assessment sees.
  platform::ProtectedDirectory store() {
    auto dir = open_or_create_store_directory();
    quorvan::testing::required(dir);
    return std::move(dir.value());
  }
  // Writes a marker, creating the store if need be. The default content "x" serves the cases that
  // turn on a marker being there, not on what it says.
  void mark(std::string_view name, std::string_view bytes = "x") {
    ASSERT_TRUE(write_exact_file_at(store(), name, bytes).ok());
  }
  // Observes the machine afresh on each call, so a test can change the disk and ask again.
  InstallationDecision decided() { return assess_existing_installation().decision; }

  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
};

TEST_F(ExistingInstallationTest, NothingOrGen2WithoutTheStore) {
  EXPECT_EQ(decided(), no_installation());
  // The product's Gen2 folder exists but the installer's own folder beside it does not, which is
  // refused rather than taken for an empty machine.
  fs::create_directories(product() / "Gen2");
  EXPECT_EQ(decided(), refused("gen2_state_without_installer_state"));
}

TEST_F(ExistingInstallationTest, TracesWithoutAReservation) {
  mark(kResumeIntentFile);
  EXPECT_EQ(decided(), refused("gen2_state_without_reservation"));
  // The marks add up, so this test also fixes the precedence: an anchor outranks the resume intent
  // already there, and the ready marker then outranks both.
  mark(kAnchorFile);
  EXPECT_EQ(decided(), refused("anchor_without_reservation"));
  mark(kReadyFile);
  // A ready store that does not open is unreadable, not missing.
  EXPECT_EQ(decided(), refused("existing_installation_unreadable"));
}

TEST_F(ExistingInstallationTest, ReadyWithoutAnchor) {
  (void)store();
  // The same marker as in the test before, but with no anchor beside it, which gives a refusal of
  // its own.
  mark(kReadyFile);
  EXPECT_EQ(decided(), refused("storage_ready_without_anchor"));
}

TEST_F(ExistingInstallationTest, AReservationOfThisBuildResumesUntilADriverMarkerTearsIt) {
  auto taken = reserve_public_install(kThisBuild, testing::id16(1));
  quorvan::testing::required(taken);
  EXPECT_EQ(decided(), resume_current());
  // The reservation is unchanged; the driver marker alone turns a resumable install into a refused
  // one.
  mark(kDriverIntentMarker);
  EXPECT_EQ(decided(), refused("torn_installation_with_driver_markers"));
}

TEST_F(ExistingInstallationTest, AReservationOfAnotherBuildMayBeReplaced) {
  // The reserving build is not in the release data, yet its reservation may be replaced. The table
  // below refuses the same build once it has committed.
  auto taken = reserve_public_install(kUnlisted, testing::id16(1));
  quorvan::testing::required(taken);
  mark(kResumeIntentFile);
  EXPECT_EQ(decided(), replaceable(ReplaceableKind::reservation));
}

TEST_F(ExistingInstallationTest, AGiveUpIsContinuedOnlyWhenItsIntentReads) {
  Intent intent;
  intent.kind = AbandonKind::Removed;
  intent.installation = testing::id16(8);
  intent.transaction = testing::id16(9);
  // The candidate is the build registered as earlier, and the assessment's
  // replaces_known_earlier_build flag follows from that.
  intent.candidate = kEarlier;
  mark(kAbandonIntentFile, encode_abandon_intent(intent).value());
  const ExistingAssessment assessment = assess_existing_installation();
  EXPECT_EQ(assessment.decision, replaceable(ReplaceableKind::removal));
  EXPECT_TRUE(assessment.replaces_known_earlier_build);
  // The readable intent must go before the short one is laid. The removal reports false when there
  // was no such file, so the assertion also confirms where the marker lives.
  ASSERT_TRUE(fs::remove(product() / "Installer-Gen2" / std::string(kAbandonIntentFile)));
  // Well-formed JSON is not enough: with only a schema field the intent is not recognised, and the
  // state is refused instead of continued.
  mark(kAbandonIntentFile, "{\"schema\":1}");
  EXPECT_EQ(decided(), refused("abandon_intent_unrecognised"));
}

TEST_F(ExistingInstallationTest, AStoreOfThisBuildBeforeItsDriverStepResumes) {
  Journal genesis = testing::genesis_record();
  genesis.candidate = kThisBuild;
  {
    // The inner scope ends the created store's life before the assessment looks at the same
    // folder.
    auto created = bootstrap_install_store(testing::id16(200), genesis);
    quorvan::testing::required(created);
  }
  // Without the reservation it is not this owner's install to continue.
  EXPECT_EQ(decided(), replaceable(ReplaceableKind::journal));
}

// Calls the classification directly on made-up observations, so it needs neither a machine nor
// root. It does read the registered release data, which is why that is set first.
TEST(ExistingInstallationDecision, FollowsTheStoreAndTheCommittedBuild) {
  register_release_data({{kEarlier}, {}, {}});
  using existing::Stored;
  struct Case {
    const char* name;
    ExistingInstallation observation;
    InstallationDecision decision;
  };
  // Neighbouring rows isolate single values. For clean_gen2, a 2 in the fourth place makes a
  // removal and a 1 a journal to replace. For install_driver, a 0 in the fifth place resumes and a
  // 1 does not.
  const std::vector<Case> cases = {
      {"other origin", Stored{kThisBuild, JournalPhase::quiesce, 1, 0, 0, false},
       refused("existing_installation_origin_unknown")},
      {"retired removal", Stored{kThisBuild, JournalPhase::clean_gen2, 1, 2, 0, true},
       replaceable(ReplaceableKind::removal)},
      {"removal under way", Stored{kThisBuild, JournalPhase::clean_gen2, 1, 1, 0, true},
       replaceable(ReplaceableKind::journal)},
      {"own, before the driver", Stored{kThisBuild, JournalPhase::install_driver, 1, 0, 0, true},
       resume_current()},
      {"driver intent recorded", Stored{kThisBuild, JournalPhase::install_driver, 1, 0, 1, true},
       replaceable(ReplaceableKind::journal)},
      {"awaiting its restart", Stored{kThisBuild, JournalPhase::await_restart, 0, 0, 0, true},
       {DecisionKind::CurrentAwaitingRestart, {}, {}}},
      {"another build awaiting", Stored{kUnlisted, JournalPhase::await_restart, 1, 0, 0, true},
       replaceable(ReplaceableKind::journal)},
      {"committed but unopened", Stored{kThisBuild, JournalPhase::committed, 1, 0, 0, true},
       refused("committed_installation_unverifiable")},
      {"removed without retirement", Stored{kThisBuild, JournalPhase::removed, 1, 0, 0, true},
       refused("removed_journal_without_completed_retirement")},
      {"committed, this build", existing::Committed{kThisBuild},
       {DecisionKind::CurrentCommitted, {}, {}}},
      {"committed, earlier build", existing::Committed{kEarlier},
       replaceable(ReplaceableKind::earlier_build)},
      {"committed, unlisted build", existing::Committed{kUnlisted},
       refused("newer_build_cannot_replace_committed_install")},
      {"services at work", existing::ServicesActive{},
       {DecisionKind::RecoveryServicesActive, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_existing_installation(c.observation, kThisBuild), c.decision);
  }
  // A listed build does not count as earlier than itself: the second argument is the running
  // build, and here both are the same.
  EXPECT_FALSE(is_known_earlier_build(kEarlier, kEarlier));
  // No fixture cleans up after this test. The checks above are EXPECTs, which do not return early,
  // so a failing row still reaches this line.
  register_release_data({});
}

TEST(ReleaseData, DigestListsAsTheBuildWritesThem) {
  // Sixty-four lower-case hex digits spell one digest of 32 bytes.
  const std::string one(64, 'a');
  auto two = decode_digest_list(one + "," + std::string(63, '0') + "1");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_TRUE(decode_digest_list("")->empty());
  // Near misses: a comma with no digest after it, capital hex digits, and a semicolon as the
  // separator are each refused.
  for (const std::string& bad : {one + ",", std::string(64, 'A'), std::string(64, '0'),
                                 one + ";" + one}) {
    EXPECT_FALSE(decode_digest_list(bad).ok()) << bad;
  }
}

// An upgrade waits for a restart while a rename the next boot carries out names the product's
// files, in any letter case; renames of other programs do not hold it.
TEST(UpgradeRestart, APendingRenameOfTheProductsFilesHoldsTheUpgrade) {
  test::TemporaryMachine machine;
  const auto multi = [](std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : text) {
      // The low byte goes first, as the registry stores UTF-16: "Q" (0x51) becomes 51 00.
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    // Two UTF-16 NULs: the first ends the string, the second ends the list of a multi-string
    // value.
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    return bytes;
  };
  // Sets the pending rename and returns the upgrade's answer. Each call writes the same registry
  // value, so a case sees only its own rename.
  const auto pending = [&](std::u16string_view rename) {
    EXPECT_TRUE(platform::set_registry_value(
                    machine.root(), "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                    "PendingFileRenameOperations", platform::registry::kRegMultiSz, multi(rename))
                    .ok());
    return upgrade_requires_restart();
  };
  // With no rename value set by the test, the answer is a plain no and not an error.
  auto none = upgrade_requires_restart();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  // This path shares "C:\Program Files" with the product's, so the common parent alone must not
  // hold the upgrade.
  auto other = pending(u"\\??\\C:\\Program Files\\Other\\a.dll");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value());
  auto product = pending(u"\\??\\C:\\Program Files\\QUORVAN\\QuorvanGen2RouteService.exe");
  ASSERT_TRUE(product.ok());
  EXPECT_TRUE(product.value());
}

}  // namespace
}  // namespace quorvan::migration
