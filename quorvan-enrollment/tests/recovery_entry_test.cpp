// The recovery tool's command line and its uninstall entry, on a model machine whose desktop
// answers the entry's questions as each case scripts.

#include "quorvan_enrollment/recovery/recovery_entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/json/writer.hpp"
#include "platform/model/user_interaction.hpp"
#include "quorvan_enrollment/installer/public_uninstall.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using migration::JournalPhase;
using migration::MigrationError;
using Variant = MigrationError::Variant;

// Drives the recovery tool as a function call and judges it by its exit code and two captured
// streams, then tests the parts behind its uninstall words one by one: the argument parser, the
// mapping from a removal's result to an outcome, and the entry that asks the user. Scripted
// answers reach that entry through a file under the model machine's root, so they must be written
// before the call; the boxes it showed are read back from the platform layer. The uninstall entry
// cases pass a report stream of their own and are skipped unless they run as root.
struct ToolRun {
  int code = 0;
  std::string out;
  std::string err;
};

// The arguments carry no program name, so an empty vector is a bare command line. Separate string
// streams let a case tell a report on standard output from a usage text on standard error.
ToolRun run(std::vector<std::string> arguments) {
  std::ostringstream out;
  std::ostringstream err;
  ToolRun result;
  result.code = run_recovery_tool(arguments, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The machine's desktop answers the next boxes with these buttons.
void answer(const test::TemporaryMachine& machine, std::string_view buttons) {
  // An ofstream creates its file but not the folder, so the folder comes first. Opening truncates,
  // so a later call replaces what the file held, and the temporary stream closes at the end of the
  // statement, which puts the answers on disk before the entry looks for them.
  std::filesystem::create_directories(machine.root() / "desktop");
  std::ofstream(machine.root() / "desktop" / "answers") << buttons;
}

// Case, count and order of the words all matter: "--Status", a doubled "--status" and
// "--allow-driver-unload" ahead of "--remove-protection" each give 2. The last row shares the code
// but has a refusal text of its own.
TEST(RecoveryEntry, ACommandIsItsExactWordsOrTheUsage) {
  test::TemporaryMachine machine;
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string_view err;
  } refused[] = {
      {{}, 2, kRecoveryUsage},
      {{"--status", "--status"}, 2, kRecoveryUsage},
      {{"--status=1"}, 2, kRecoveryUsage},
      {{"--Status"}, 2, kRecoveryUsage},
      {{"--inspect-package"}, 2, kRecoveryUsage},
      {{"--inspect-package", "a", "b"}, 2, kRecoveryUsage},
      {{"--uninstall", "--after-restart", "again"}, 2, kRecoveryUsage},
      {{"--uninstall", "--after-restart-now"}, 2, kRecoveryUsage},
      {{"--allow-driver-unload", "--remove-protection"}, 2, kRecoveryUsage},
      {{"--cleanup-candidate"}, 2, kCleanupCandidateRefusal},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    const ToolRun r = run(c.arguments);
    EXPECT_EQ(r.code, c.code);
    // Compared as a whole, so nothing may be printed before or after the expected text.
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
  // No box may appear either: an uninstall command with a wrong extra word has to fail before the
  // user is asked anything.
  EXPECT_TRUE(platform::shown_messages().empty());
}

// Both words must pass the same checks, so neither can drift from the other in its keys or its
// schema.
TEST(RecoveryEntry, TheCapabilitiesReportIsOneSortedLine) {
  for (const char* word : {"--status", "--capabilities"}) {
    const ToolRun r = run({word});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.empty());
    ASSERT_FALSE(r.out.empty());
    // find gives the first newline, so an earlier one would make the two positions differ. The
    // assertion before it keeps size() - 1 from wrapping around on empty output.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_NE(r.out.find("\"schema\":\"quorvan-gen2-recovery-capabilities/1\""), std::string::npos);
    // The comma belongs to the search: it pins the value to 3, where a search without it would
    // also accept 30.
    EXPECT_NE(r.out.find("\"public_recovery_native_uninstall_attempt_limit\":3,"),
              std::string::npos);
    // Keys in ascending byte order: each key found after the one before it.
    std::vector<std::string> keys;
    // The first key follows {" and each later one follows ,". In {"a":1,"b":2} the scan stops at 0
    // and 6, and begin, two characters on, is 2 and 8. This relies on a flat report: a string
    // inside an array would be collected as a key too and upset the count.
    for (std::size_t at = r.out.find("{\""); at != std::string::npos;
         at = r.out.find(",\"", at + 1)) {
      const std::size_t begin = at + 2;
      keys.push_back(r.out.substr(begin, r.out.find('"', begin) - begin));
    }
    // Asserted before front() and back(), which need a non-empty vector. The count also catches a
    // repeated key, since is_sorted accepts equal neighbours; a key added to the report has to be
    // counted here.
    ASSERT_EQ(keys.size(), 21u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "authoritative_boot_identity_available");
    EXPECT_EQ(keys.back(), "status");
  }
}

// These words are all valid commands, so the failures come from behind the parser and not from the
// usage. The codes differ by group: 20 for the service entries and the install continuation, 4 for
// the removal commands.
TEST(RecoveryEntry, ServiceEntriesFromAConsoleAndRefusedCommandsFail) {
  test::TemporaryMachine machine;
  // A service entry run from a console has no dispatcher to serve: 20, nothing printed.
  const ToolRun resume = run({"--install-resume-service"});
  EXPECT_EQ(resume.code, 20);
  EXPECT_TRUE(resume.out.empty() && resume.err.empty());
  const ToolRun reclaim = run({"--reclaim-admission-service"});
  EXPECT_EQ(reclaim.code, 20);
  EXPECT_TRUE(reclaim.out.empty() && reclaim.err.empty());
  // The removal commands report their refusal on standard output: the test program is not the
  // installation's recovery program.
  const ToolRun removal = run({"--remove-protection", "--allow-driver-unload"});
  EXPECT_EQ(removal.code, 4);
  EXPECT_NE(removal.out.find("\"error\":\"Untrusted\""), std::string::npos) << removal.out;
  EXPECT_NE(removal.out.find("\"status\":\"refused\""), std::string::npos);
  const ToolRun continuation = run({"--continue-removal"});
  EXPECT_EQ(continuation.code, 4);
  EXPECT_NE(continuation.out.find("\"error\":\"Untrusted\""), std::string::npos)
      << continuation.out;
  // Nor is it the recovery program the continuation must run as.
  const ToolRun continued = run({"--continue-install"});
  EXPECT_EQ(continued.code, 20);
  // Equality makes the key order, the missing spaces and the final newline part of the
  // expectation, while the removal reports above are only searched for single fields.
  EXPECT_EQ(continued.out,
            "{\"error\":\"Untrusted\",\"recovery_state_retained\":true,\"routing_ready\":false,"
            "\"schema\":\"quorvan-public-install-continuation/1\",\"status\":\"refused\"}\n");
}

TEST(RecoveryEntry, TheFilteringInspectionPrintsItsReport) {
  test::TemporaryMachine machine;
  // An engine without the product's objects: every object of the product in its shape.
  const ToolRun wfp = run({"--inspect-wfp"});
  EXPECT_EQ(wfp.code, 0) << wfp.out;
  // With a start of 0, rfind can match only at index 0, which makes this a prefix test. The schema
  // is the first key here, unlike in the capabilities report, where the keys are sorted.
  EXPECT_EQ(wfp.out.rfind("{\"schema\":\"quorvan-gen2-wfp-inspection/5\",", 0), 0u) << wfp.out;
  EXPECT_NE(wfp.out.find("\"visible_schema_matches\":true"), std::string::npos);
  EXPECT_TRUE(wfp.out.ends_with("\"error\":null}]}}\n")) << wfp.out;
  EXPECT_TRUE(wfp.err.empty());
}

// Both commands have the right number of words, so they get past the parser: the code is 4 and a
// report goes to standard output, where a malformed command would give 2 and the usage.
TEST(RecoveryEntry, APackageThatCannotBeOpenedGetsTheErrorReport) {
  test::TemporaryMachine machine;
  const ToolRun relative = run({"--inspect-package", "relative/package"});
  EXPECT_EQ(relative.code, 4);
  EXPECT_NE(relative.out.find("quorvan-gen2-candidate-package-inspection-error/1"),
            std::string::npos);
  const ToolRun missing = run({"--inspect-package", (machine.root() / "no-such-package").string()});
  EXPECT_EQ(missing.code, 4);
  EXPECT_NE(missing.out.find("\"production_release_approved\":false"), std::string::npos);
}

// The restart mark counts only behind an uninstall word; alone it yields no command, as does an
// empty command line.
TEST(UninstallArguments, AreOneUninstallWordAndAtMostTheRestartMark) {
  using Args = std::vector<std::string>;
  const struct {
    Args arguments;
    std::optional<UninstallCommand> command;
  } cases[] = {
      {{"--uninstall"}, UninstallCommand{UninstallMode::Uninstall, false}},
      {{"--uninstall-elevated"}, UninstallCommand{UninstallMode::Elevated, false}},
      {{"--uninstall-launched", "--after-restart"},
       UninstallCommand{UninstallMode::Launched, true}},
      {{"--uninstall", "--after-restart"}, UninstallCommand{UninstallMode::Uninstall, true}},
      {{}, std::nullopt},
      {{"--after-restart"}, std::nullopt},
      {{"--UNINSTALL"}, std::nullopt},
      {{"--uninstall", "--uninstall"}, std::nullopt},
      {{"--uninstall", "--after-restart", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Two optionals are equal only when both are empty or both hold equal commands, so one
    // comparison covers the accepted and the refused rows.
    EXPECT_EQ(parse_uninstall_arguments(c.arguments), c.command)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

// The same error can lead to different outcomes. PendingOperation is still_stopping with 25 when
// the detail is route_stop_pending or recovery_drain_running, but refused with 4 for route_stop,
// so the beginning of a known word is not enough. As the clean-up error after a finished removal
// it means files_in_use, where Persistence gives cleanup_incomplete.
TEST(UninstallOutcome, EachRemovalResultHasItsStatusCodeAndSupportCode) {
  using Removal = base::Result<JournalPhase, MigrationError>;
  const MigrationError busy = MigrationError::plain(Variant::RouteBusy);
  const MigrationError pending = MigrationError::plain(Variant::PendingOperation);
  const struct {
    std::string_view what;
    Removal removal;
    std::optional<MigrationError> cleanup;
    std::string_view detail;
    std::string_view status;
    std::uint32_t code;
    std::string_view last_line;  // empty: the message carries no code
  } cases[] = {
      {"removed", JournalPhase::removed, std::nullopt, "", "removed", 0, ""},
      {"files in use", JournalPhase::removed, pending, "", "files_in_use", 4, ""},
      {"clean-up failed", JournalPhase::removed, MigrationError::Persistence, "",
       "cleanup_incomplete", 4, "Uninstall/cleanup/Persistence"},
      {"restart", JournalPhase::await_restart, std::nullopt, "", "restart_required", 3010, ""},
      {"stopped at committed", JournalPhase::committed, std::nullopt, "", "refused", 4,
       "Uninstall/Committed"},
      {"games running", base::fail(busy), std::nullopt, "", "games_running", 23, ""},
      {"still stopping", base::fail(pending), std::nullopt, "route_stop_pending", "still_stopping",
       25, ""},
      {"drain running", base::fail(pending), std::nullopt, "recovery_drain_running",
       "still_stopping", 25, ""},
      {"pending otherwise", base::fail(pending), std::nullopt, "route_stop", "refused", 4,
       "Uninstall/PendingOperation"},
      {"binding", base::fail(MigrationError::Binding), std::nullopt, "", "refused", 4,
       "Uninstall/Binding"},
      {"evidence", base::fail(MigrationError::Evidence), std::nullopt, "", "refused", 4,
       "Uninstall/recovery_Evidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UninstallOutcome outcome = uninstall_outcome(c.removal, c.cleanup, c.detail);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.code, c.code);
    if (c.last_line.empty()) {
      // Without a support code the message is a single line, so no newline at all may appear.
      EXPECT_EQ(outcome.message.find('\n'), std::string::npos);
    } else {
      // The support code is what follows the last blank line, hence rfind: earlier paragraphs may
      // be separated the same way. Adding 2 steps over both newlines, so
      // "...\n\nUninstall/Binding" leaves "Uninstall/Binding".
      const auto blank = outcome.message.rfind("\n\n");
      ASSERT_NE(blank, std::string::npos);
      EXPECT_EQ(outcome.message.substr(blank + 2), c.last_line);
    }
  }
}

// GoogleTest builds a new fixture object for each test, so each gets its own machine and starts
// without answers from another. A skip in SetUp keeps the test body from running.
class UninstallEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated entry runs as an administrator";
  }
  test::TemporaryMachine machine_;
};

// No answers are scripted, and the entry takes that as a no: it returns 1602, writes no report and
// shows the question alone, without a second box about the decline.
TEST_F(UninstallEntry, NothingIsRemovedOrReportedWithoutTheUsersYes) {
  std::ostringstream report;
  EXPECT_EQ(perform_public_uninstall(UninstallMode::Launched, false, report), 1602u);
  EXPECT_TRUE(report.str().empty());
  const auto shown = platform::shown_messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Quorvan");
  EXPECT_EQ(shown[0].flags, 0x10024u);
  EXPECT_EQ(shown[0].text.rfind("Remove Quorvan from this PC?\n\n", 0), 0u);
}

TEST_F(UninstallEntry, ARefusedRemovalIsReportedAndShownWithItsCode) {
  // With this answer the entry goes on to the removal, where an unscripted question would end it
  // with 1602.
  answer(machine_, "6\n");
  std::ostringstream report;
  // The removal refuses a caller that is not the installation's recovery program.
  EXPECT_EQ(perform_public_uninstall(UninstallMode::Elevated, true, report), 4u);
  EXPECT_EQ(
      report.str(),
      "{\"cleanup_error\":null,\"client_floor_error\":null,\"code\":4,\"detail\":null,"
      "\"error\":\"Untrusted\",\"launcher_removal\":\"kept\",\"recovery_state_retained\":true,"
      "\"routing_ready\":false,\"schema\":\"quorvan-public-uninstall/1\","
      "\"staged_setup_error\":null,\"status\":\"refused\"}\n");
  const auto shown = platform::shown_messages();
  // The question comes first, then the notice of the refusal. The notice ends its explanation with
  // the support code built from the same error word that the report carries.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text.rfind("Continue removing Quorvan from this PC?", 0), 0u);
  EXPECT_EQ(shown[1].flags, 0x10030u);
  EXPECT_NE(shown[1].text.find("\n\nUninstall/Untrusted"), std::string::npos);
}

// The order of the runs matters, since they share one machine and each starts from the
// continuation the run before left behind. The decline that must keep the continuation can only
// follow the refused removal that wrote it.
TEST_F(UninstallEntry, TheContinuationOutlivesOnlyTheRunsThatNeedIt) {
  // A continuation after the removal finished elsewhere: silent, done.
  std::ostringstream report;
  // The absent uninstall key is the precondition for the silent end: with the restart mark set,
  // the run then returns 0 without asking.
  ASSERT_TRUE(migration::uninstall_key_absent());
  EXPECT_EQ(run_uninstall_entry(UninstallMode::Uninstall, true, report), 0u);
  EXPECT_TRUE(platform::shown_messages().empty());
  EXPECT_FALSE(migration::uninstall_continuation_present());

  // Declined: the continuation this run wrote goes again.
  EXPECT_EQ(run_uninstall_entry(UninstallMode::Uninstall, false, report), 1602u);
  EXPECT_FALSE(migration::uninstall_continuation_present());
  // A refused removal keeps it, so the removal is offered again.
  answer(machine_, "6\n1\n");
  EXPECT_EQ(run_uninstall_entry(UninstallMode::Uninstall, false, report), 4u);
  EXPECT_TRUE(migration::uninstall_continuation_present());
  // One that was there before a declined run stays.
  EXPECT_EQ(run_uninstall_entry(UninstallMode::Uninstall, false, report), 1602u);
  EXPECT_TRUE(migration::uninstall_continuation_present());
  // One stream collects the reports of all four runs, so it is searched and not compared as a
  // whole.
  EXPECT_TRUE(report.str().find("\"status\":\"refused\"") != std::string::npos);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
