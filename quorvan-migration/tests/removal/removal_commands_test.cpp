// The removal commands' words, the status and exit code each outcome reports, and the report
// line with the thread's detail and unload outcome.

#include "quorvan_migration/removal/removal_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

TEST(RemovalArguments, OnlyTheExactWordsInTheirPlaces) {
  const struct {
    std::vector<std::string> arguments;
    RemovalMode mode;
  } cases[] = {
      {{"--remove-protection"}, RemovalMode::remove_protection},
      {{"--remove-protection", "--allow-driver-unload"}, RemovalMode::remove_protection},
      {{"--continue-removal"}, RemovalMode::continue_removal},
      {{"--allow-driver-unload", "--remove-protection"}, RemovalMode::none},
      {{"--continue-removal", "--allow-driver-unload"}, RemovalMode::none},
      {{"--remove-protection", "--allow-driver-unload", "--allow-driver-unload"},
       RemovalMode::none},
      {{"--Remove-Protection"}, RemovalMode::none},
      {{"--remove-protection "}, RemovalMode::none},
      {{}, RemovalMode::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_public_removal_arguments(c.arguments), c.mode)
        << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

TEST(RemovalSummary, EachOutcomeHasItsStatusAndExitCode) {
  const MigrationError pending = MigrationError::plain(Variant::PendingOperation);
  const struct {
    std::string_view what;
    RemovalOutcome outcome;
    std::optional<std::string> detail;
    RemovalSummary summary;
  } cases[] = {
      {"removed", JournalPhase::removed, std::nullopt, {"removed", 0, true, false}},
      {"restart",
       JournalPhase::await_restart,
       std::nullopt,
       {"restart_required", 3010, false, true}},
      {"short", JournalPhase::clean_gen2, std::nullopt, {"incomplete", 4, false, false}},
      {"busy",
       base::fail(MigrationError::plain(Variant::RouteBusy)),
       "games_running",
       {"busy", 23, false, false}},
      {"draining", base::fail(pending), "recovery_drain_running", {"pending", 25, false, false}},
      {"stopping", base::fail(pending), "route_stop_pending", {"pending", 25, false, false}},
      {"pending, no detail", base::fail(pending), std::nullopt, {"refused", 4, false, false}},
      {"pending, other detail",
       base::fail(pending),
       "route_stop_pending_",
       {"refused", 4, false, false}},
      {"binding with a pending word",
       base::fail(MigrationError::Binding),
       "route_stop_pending",
       {"refused", 4, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_public_removal(c.outcome, c.detail), c.summary) << c.what;
  }
}

TEST(RemovalReport, KeysInOrderWithTheErrorTextDetailAndUnload) {
  const RemovalOutcome restart = JournalPhase::await_restart;
  EXPECT_EQ(write_public_removal_report(restart, summarize_public_removal(restart, std::nullopt),
                                        std::nullopt, std::nullopt),
            "{\"cleanup_complete\":false,\"detail\":null,\"error\":null,"
            "\"recovery_state_retained\":true,\"restart_required\":true,\"routing_ready\":false,"
            "\"schema\":\"quorvan-public-removal/1\",\"status\":\"restart_required\","
            "\"unload\":null}\n");
  const RemovalOutcome refused = base::fail(MigrationError::native("OpenServiceW", 5));
  const DriverUnloadDiagnostic unload{true, "driver_unload_refused_1052", 40};
  EXPECT_EQ(write_public_removal_report(refused, summarize_public_removal(refused, "x"),
                                        std::string("driver_unload_refused_1052"), unload),
            "{\"cleanup_complete\":false,\"detail\":\"driver_unload_refused_1052\","
            "\"error\":\"Native { operation: \\\"OpenServiceW\\\", code: 5 }\","
            "\"recovery_state_retained\":true,\"restart_required\":false,\"routing_ready\":false,"
            "\"schema\":\"quorvan-public-removal/1\",\"status\":\"refused\","
            "\"unload\":{\"attempted\":true,\"outcome\":\"driver_unload_refused_1052\","
            "\"waited_ms\":40}}\n");
}

TEST(RemovalCommand, ReportsTheRunsOwnCellsAndEmptiesThem) {
  // A detail left by an earlier run is not this run's; this run is refused at once, the test
  // program not being the installation's recovery program.
  test::TemporaryMachine machine;
  set_current_failure_detail("games_running");
  set_driver_unload_diagnostic(true, "stopped", 7);
  std::ostringstream out;
  EXPECT_EQ(run_public_removal_command(RemovalMode::continue_removal, out), 4);
  EXPECT_NE(out.str().find("\"detail\":null,\"error\":\"Untrusted\""), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("\"unload\":null}"), std::string::npos);
  EXPECT_EQ(current_failure_detail(), "");
  EXPECT_FALSE(take_driver_unload_diagnostic().has_value());
}

}  // namespace
}  // namespace quorvan::migration
