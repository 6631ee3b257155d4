// A recovery run's exit code, report and package error line reduced to one word, and the
// capability record judged exactly: tables of outputs, each with the word it must give.
#include "quorvan_migration/recovery/recovery_outcome.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::migration {
namespace {

// An absent word stays absent, and a present one is copied into a string of its own, so it can be
// compared with the owned words of the tables and printed on a mismatch.
std::optional<std::string> as_text(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  return std::string(*word);
}

// The order of choice is pinned here. Exit code 0 gives no word whatever the report says. A detail
// that is known exactly is the word itself, and failing that the error's name is put after
// "recovery_". With 3010 the detail still counts, but a bare error name gives nothing.
TEST(RecoveryOutcome, ExitAndReportGiveTheirWord) {
  struct Case {
    int code;
    std::string stdout_text;
    std::optional<std::string> word;
  };
  // Near misses sit beside the matches. "route_stop_pending " ends in a blank, so it is no known
  // detail and the error gives recovery_PendingOperation. "Native {operation: x}" is cut to its
  // name, while "Evidencex" is no known name and gives nothing. Progress lines before the report
  // are passed over, but a line that opens an object without closing it, or a byte that is not
  // UTF-8, spoils the output.
  const std::vector<Case> cases = {
      {0, R"({"error":"Evidence"})", std::nullopt},
      {23, R"({"detail":"driver_unload_timeout","error":"RouteBusy"})", "driver_unload_timeout"},
      {23, R"({"detail":"unknown","error":"RouteBusy"})", "recovery_RouteBusy"},
      {25, R"({"detail":"recovery_drain_running"})", "recovery_drain_running"},
      {25, R"({"detail":"route_stop_pending ","error":"PendingOperation"})",
       "recovery_PendingOperation"},
      {4, R"({"error":"Native {operation: x}"})", "recovery_Native"},
      {4, R"({"error":"Evidencex"})", std::nullopt},
      {4, "progress\nmore progress\r\n" R"({"error":"Binding"})", "recovery_Binding"},
      {4, "{\"error\":\n" R"({"error":"Binding"})", std::nullopt},
      {4, R"({"detail":"games_running"})", "games_running"},
      {3010, R"({"error":"Binding"})", std::nullopt},
      {3010, R"({"detail":"driver_unload_refused_1051"})", "driver_unload_refused_1051"},
      {4, "\xff" R"({"error":"Binding"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdout_text);
    EXPECT_EQ(as_text(classify_recovery_exit(c.code, c.stdout_text)), c.word);
  }
}

// Exit code and report stay the same for the whole table, so a word that differs from
// recovery_Evidence comes from the standard error text alone.
TEST(RecoveryOutcome, AnEvidenceRefusalIsRefinedByItsOnePackageErrorLine) {
  const std::string refused =
      R"({"schema":"quorvan-public-removal/1","status":"refused","error":"Evidence"})";
  // The delimiter x is needed because the text holds `(all)"`, whose closing bracket and quote
  // would end a plain raw string. The next string differs only in its clean-up list, which turns
  // recovery_package_locked into recovery_package_inventory.
  const std::string locked =
      R"x({"public_removal_package_error":{"operation":"DismGetDrivers(all)","cleanup":[],)x"
      R"("hresult":-2147024864}})";
  const std::string cleaned =
      R"x({"public_removal_package_error":{"operation":"DismGetDrivers(all)","cleanup":["x"],)x"
      R"("hresult":-2147024864}})";
  struct Case {
    const char* name;
    std::optional<std::string> stderr_text;
    std::string word;
  };
  // A JSON progress line before the package line does no harm. Two package lines leave open which
  // one counts, and an empty first line is not JSON, so both fall back to the coarse word.
  const std::vector<Case> cases = {
      {"locked", R"({"progress":1})" "\n" + locked + "\n", "recovery_package_locked"},
      {"with a clean-up", cleaned, "recovery_package_inventory"},
      {"two package lines", locked + "\n" + cleaned, "recovery_Evidence"},
      {"a line that is not JSON first", "\n" + locked, "recovery_Evidence"},
      {"unknown operation",
       R"({"public_removal_package_error":{"operation":"x","cleanup":[],"hresult":0}})",
       "recovery_Evidence"},
      {"no standard error", std::nullopt, "recovery_Evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing standard error must reach the classifier as no text, not as an empty one. The view
    // borrows from the table, which outlives the call.
    std::optional<std::string_view> text;
    if (c.stderr_text) text = *c.stderr_text;
    EXPECT_EQ(as_text(classify_recovery_removal(4, refused, text)), c.word);
  }
  // Another status keeps the coarse word.
  EXPECT_EQ(as_text(classify_recovery_removal(
                4, R"({"schema":"quorvan-public-removal/1","status":"busy","error":"Evidence"})",
                std::string_view(locked))),
            "recovery_Evidence");
}

// The record has to match in its schema, the type of its flag and the spelling of the option,
// while other keys and a banner line before it are ignored.
TEST(RecoveryCapabilities, OnlyTheExactRecordOffersTheDriverUnload) {
  const std::string good =
      R"({"schema":"quorvan-gen2-recovery-capabilities/1",)"
      R"("public_recovery_driver_unload_implemented":true,)"
      R"("public_recovery_driver_unload_opt_in":"--allow-driver-unload","other":[1]})";
  EXPECT_TRUE(parse_recovery_capabilities("banner\n" + good + "\n"));
  // Each of the first three differs from the good record in one place: schema 2, the flag as the
  // text "true", and a blank after the option.
  for (const std::string& bad : {
           std::string(R"({"schema":"quorvan-gen2-recovery-capabilities/2",)"
                       R"("public_recovery_driver_unload_implemented":true,)"
                       R"("public_recovery_driver_unload_opt_in":"--allow-driver-unload"})"),
           std::string(R"({"schema":"quorvan-gen2-recovery-capabilities/1",)"
                       R"("public_recovery_driver_unload_implemented":"true",)"
                       R"("public_recovery_driver_unload_opt_in":"--allow-driver-unload"})"),
           std::string(R"({"schema":"quorvan-gen2-recovery-capabilities/1",)"
                       R"("public_recovery_driver_unload_implemented":true,)"
                       R"("public_recovery_driver_unload_opt_in":"--allow-driver-unload "})"),
           std::string("no record"),
       }) {
    EXPECT_FALSE(parse_recovery_capabilities(bad)) << bad;
  }
  // Output that could not be had counts as no capability, like output without a record.
  EXPECT_FALSE(parse_recovery_capabilities(std::nullopt));
}

}  // namespace
}  // namespace quorvan::migration
