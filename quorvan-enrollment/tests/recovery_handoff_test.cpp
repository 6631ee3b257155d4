// The removal of an installed build handed to its own recovery tool: a machine installed with a
// recovery tool that answers as the test wants, the hand-off's outcome and detail word, and a tool
// whose file is not the installed one never started.
#include "quorvan_migration/recovery/recovery_handoff.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "quorvan_enrollment/installer/installation_abandon.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace m = migration;
using Kind = m::PublicRetirementOutcome::Kind;

#ifdef QUORVAN_DEMO_ANCHOR_DIR

// Installs a model machine with a shell script as its recovery tool, hands the removal to that
// script and judges the hand-off by its outcome, by the failure detail word and by the arguments
// the script logged. The fixture's install has to come first in a case, because the store, the
// installed tool and the digest override all stem from it. TearDown then resets what outlives the
// fixture. The two cases at the end check the choice of arguments and the observation line and
// need no machine.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// A committed installation whose recovery tool prints `report` and exits with `code`, leaving a
// mark that it ran.
class RecoveryHandoff : public ::testing::Test {
 protected:
  // The report and the code are the same for each start of the tool, so a request for capabilities
  // is answered with the removal's report as well.
  void install(std::string_view report, int code) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    const fs::path tool = machine_.root() / "recovery-tool";
    {
      // The inner block closes the stream, so the script is completely on disk before the
      // installing program takes it.
      std::ofstream out(tool, std::ios::binary);
      // The log is appended to, one line per start, so it shows both the number and the order of
      // the calls. The quotes around EOF stop the shell from expanding anything in the report,
      // which therefore comes out as it was written.
      out << "#!/bin/sh\n"
          << "echo \"$@\" >> \"" << ran().string() << "\"\n"
          << "cat <<'EOF'\n" << report << "\nEOF\n"
          << "exit " << code << "\n";
    }
    // The service manager must be up before the installing program is run against this machine.
    ASSERT_TRUE(daemon_.ready());
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                                {"--route-service", QUORVAN_RUNTIME_PIPE_SERVICE, "--demo-anchor",
                                 QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                                 QUORVAN_INSTALL_LAYOUT, "--recovery-program", tool.string()}),
              0);
    // The build being installed is another than the installed one.
    trusted_digest_override() = Digest32{0x42};
    // Cleared last, so a detail word found after the hand-off was set by the hand-off and not by
    // an earlier case.
    m::set_current_failure_detail({});
  }
  // The override and the release data live outside the fixture, so without this reset the next
  // case would run with them.
  void TearDown() override {
    trusted_digest_override().reset();
    m::register_release_data({});
  }

  fs::path ran() const { return machine_.root() / "recovery-ran"; }
  fs::path store() const { return machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2"; }
  fs::path boundary() const {
    return machine_.root() / "ProgramData" / "Quorvan" / "Gen2" / "Boundary";
  }
  // A log that does not exist reads as an empty string, so a tool that never ran fails the
  // comparison with the expected lines.
  std::string runs() const {
    std::ifstream in(ran());
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Declared ahead of daemon_, which takes its root: members are built in this order and destroyed
  // in reverse, so the folder also outlasts the process that uses it.
  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
};

TEST_F(RecoveryHandoff, AToolThatSaysTheInstallationIsBusyLeavesItRunning) {
  install(R"({"schema":"quorvan-public-removal/1","status":"busy","error":"RouteBusy"})", 23);
  // Taken after the installation and before the hand-off; the later comparison covers the names in
  // the store, not their contents.
  const auto before = names(store());
  const m::PublicRetirementOutcome outcome = m::hand_off_installed_removal(Digest32{0x42}, continue_installation_abandon);
  EXPECT_EQ(outcome.kind, Kind::running);
  EXPECT_EQ(m::current_failure_detail(), "recovery_RouteBusy");
  EXPECT_EQ(names(store()), before);
  // Asked for its capabilities first, then for the removal without the driver unload.
  EXPECT_EQ(runs(), "--capabilities\n--remove-protection\n");
}

// The exit code 4 travels in the error, while the word from the report goes into the detail behind
// "recovery_". Only the start of the detail is fixed, so more may follow the word.
TEST_F(RecoveryHandoff, AnEvidenceRefusalIsReportedWithTheRemovalsOwnWord) {
  install(R"({"schema":"quorvan-public-removal/1","status":"refused","error":"Evidence"})", 4);
  const m::PublicRetirementOutcome outcome = m::hand_off_installed_removal(Digest32{0x42}, continue_installation_abandon);
  ASSERT_EQ(outcome.kind, Kind::incomplete);
  EXPECT_EQ(outcome.error, MigrationError::native("QuorvanRecovery.remove_protection", 4));
  EXPECT_TRUE(m::current_failure_detail().starts_with("recovery_Evidence"))
      << m::current_failure_detail();
}

// With a removal recorded, an Evidence refusal that leaves it where it was is observed in one
// line on standard error, and the recorded state names the word.
TEST_F(RecoveryHandoff, AnEvidenceRefusalOfARecordedRemovalIsObservedInOneLine) {
  install(R"({"schema":"quorvan-public-removal/1","status":"refused","error":"Evidence"})", 4);
  // A failed assertion inside install returns from install alone, so the case has to stop itself
  // before it opens the store.
  if (HasFatalFailure()) return;
  {
    // Each step needs the one before: the clean state is derived from the ledger's tail, checked
    // as that entry's successor, and the removal intent is recorded last. The block ends the
    // store's lifetime before the hand-off starts.
    auto store = m::open_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    const m::Journal current = store->slots().ledger.tail;
    auto clean = m::enter_clean_gen2(current, m::binding_of(current), true);
    ASSERT_TRUE(clean.ok()) << clean.error().debug();
    ASSERT_TRUE(m::check_journal_successor(store.value(), current, clean.value()).ok());
    ASSERT_TRUE(m::record_removal_intent(store.value(), Digest32{1}, 0).ok());
  }
  // The installed build is one this build accepts to replace.
  auto installed = m::read_installed_candidate_digest();
  ASSERT_TRUE(installed.ok()) << installed.error().debug();
  m::register_release_data({{installed.value()}, {}, {}});
  ::testing::internal::CaptureStderr();
  const m::PublicRetirementOutcome outcome =
      m::hand_off_installed_removal(Digest32{0x42}, continue_installation_abandon);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcome.kind, Kind::incomplete);
  EXPECT_EQ(outcome.error, MigrationError::native("QuorvanRecovery.remove_protection", 4));
  EXPECT_TRUE(m::current_failure_detail().starts_with("recovery_Evidence"))
      << m::current_failure_detail();
  const std::string prefix = "Quorvan removal observation: build ";
  ASSERT_TRUE(errors.starts_with(prefix)) << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
  EXPECT_NE(errors.find("driver removal: no return recorded"), std::string::npos) << errors;
  // With a removal already recorded the tool is started once, for the continuation, without being
  // asked for its capabilities first.
  EXPECT_EQ(runs(), "--continue-removal\n");
}

TEST_F(RecoveryHandoff, AToolThatIsNotTheInstalledOneIsNeverStarted) {
  install(R"({"schema":"quorvan-public-removal/1","status":"removed"})", 0);
  {
    // The added # is only a comment to the shell, so the altered script could still run and leave
    // its log. The missing log therefore shows that the changed file was refused before any start.
    ASSERT_EQ(::chmod((boundary() / "QuorvanRecovery.exe").c_str(), 0700), 0);
    std::ofstream tampered(boundary() / "QuorvanRecovery.exe", std::ios::binary | std::ios::app);
    tampered << "#";
  }
  const m::PublicRetirementOutcome outcome = m::hand_off_installed_removal(Digest32{0x42}, continue_installation_abandon);
  EXPECT_EQ(outcome.kind, Kind::refused);
  EXPECT_FALSE(fs::exists(ran()));
}

// A recorded state decides first: with a snapshot at hand the flag for the driver unload adds
// nothing, and the arguments are the continuation alone.
TEST(RecoveryHandoffArguments, FollowTheRemovalState) {
  using Arguments = std::optional<std::vector<std::string>>;
  EXPECT_EQ(m::recovery_handoff_arguments(std::nullopt, true),
            (Arguments{{"--remove-protection", "--allow-driver-unload"}}));
  EXPECT_EQ(m::recovery_handoff_arguments(std::nullopt, false),
            (Arguments{{"--remove-protection"}}));
  m::RemovalStateSnapshot snapshot;
  snapshot.retirement_stage = 4;
  EXPECT_EQ(m::recovery_handoff_arguments(snapshot, true), (Arguments{{"--continue-removal"}}));
}

TEST(RecoveryHandoffObservation, NamesTheBuildStepRecordAndDriverReturn) {
  m::RemovalStateSnapshot after;
  // The line prints the first four bytes as two hex digits each, so 0x01 keeps its zero and the
  // fifth byte, 0x99, does not appear.
  after.candidate = Digest32{0xab, 0x01, 0xff, 0x10, 0x99};
  after.retirement_stage = 4;
  after.sequence = 12;
  EXPECT_EQ(m::removal_observation_line(after),
            "Quorvan removal observation: build ab01ff10, step UninstallReturned, record 12, "
            "driver removal: no return recorded");
  // The initializer holds the error, the success and the restart in that order, while the line
  // prints the success first.
  after.driver_return = m::DriverRemovalReturn{5, false, true};
  EXPECT_EQ(m::removal_observation_line(after),
            "Quorvan removal observation: build ab01ff10, step UninstallReturned, record 12, "
            "driver removal: success=false, error=5, restart=true");
}

#endif

}  // namespace
}  // namespace quorvan::quorvan_enrollment
