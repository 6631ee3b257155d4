// The removal handed to the recovery tool: only the tool the install record names is started, and
// its one report is read from its output by the report's own rules.

#include "uninstaller/removal_handoff.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files/file_signature.hpp"
#include "platform/model/user_interaction.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "support/installed_root.hpp"

namespace quorvan::uninstaller {
namespace {

// The code stands before the schema and a further member follows, so this report also shows that
// neither order nor unknown members matter.
constexpr std::string_view kReport3010 =
    R"({"code":3010,"schema":"quorvan-public-uninstall/1","status":"restart_required"})";

// Each row goes through accept_report_line alone. The row with 4294970306 is 2^32 + 3010: narrowed
// to 32 bits before the lookup it would become 3010 and pass, so it holds the check to the full
// 64-bit value. The row ending in `x` is a whole object followed by more text, which is refused as
// well.
TEST(UninstallReport, OnlyAReportOfTheSchemaWithAnAcceptedIntegerCodeCounts) {
  const struct {
    std::string_view line;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {kReport3010, 3010},
      {R"({"schema":"quorvan-public-uninstall/1","code":0})", 0},
      {R"(  {"schema":"quorvan-public-uninstall/1","code":25}	)", 25},
      {"{\"schema\":\"quorvan-public-uninstall/1\",\"code\":23}\r", 23},
      {R"({"schema":"quorvan-public-uninstall/1","code":4,"extra":[1,{"x":null}]})", 4},
      // A code outside the set, or of another kind than a plain integer.
      {R"({"schema":"quorvan-public-uninstall/1","code":20})", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1","code":3010.0})", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1","code":3.01e3})", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1","code":"3010"})", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1","code":-4})", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1","code":4294970306})", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1"})", std::nullopt},
      // Another schema, none, or no object.
      {R"({"schema":"quorvan-public-uninstall/2","code":0})", std::nullopt},
      {R"({"code":0})", std::nullopt},
      {R"([{"schema":"quorvan-public-uninstall/1","code":0}])", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1","code":0} x)", std::nullopt},
      {R"({"schema":"quorvan-public-uninstall/1","code":0)", std::nullopt},
      {"", std::nullopt},
      {"Removing Quorvan", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_report_line(c.line), c.code) << c.line;
  }
}

// The report as a real program writes it, through the pipe the tool's output is read from.
std::optional<std::uint32_t> report_of(const std::string& shell_output) {
  // Started with the same output limit as the real hand-off, so the row beyond a mebibyte meets
  // the limit that production uses.
  auto started = platform::start_program(
      {"/bin/sh", {"-c", shell_output}, std::nullopt, true, kReportOutputLimit});
  // 9999 is neither an accepted code nor an empty result, so a shell that fails to start fails the
  // row, even one that expects no report.
  if (!started.ok()) return 9999;
  auto report = read_uninstall_report(started.value());
  // Waited for only after the output is read and closed; the exit code is dropped, because these
  // rows concern the report alone.
  started->wait_exit_code();
  return report;
}

// The reports hold double quotes but no single ones, so the shell's single quotes carry them
// unchanged. 200000 filler bytes leave the report well inside the limit of 1048576, while 1048577
// use it up before the report begins. The row without a line feed covers the last line, which is
// still tried before the loop ends.
TEST(UninstallReport, TheFirstAcceptedLineWinsWithinTheFirstMebibyte) {
  const std::string report(kReport3010);
  const struct {
    std::string what;
    std::string shell;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {"after other lines", "echo working; echo '{}'; echo '" + report + "'", 3010},
      {"a last line without a line feed", "printf 'x\\n%s' '" + report + "'", 3010},
      {"two reports", "echo '" + report +
                          "'; echo '{\"schema\":\"quorvan-public-uninstall/1\",\"code\":0}'",
       3010},
      {"a rejected code then an accepted one",
       "echo '{\"schema\":\"quorvan-public-uninstall/1\",\"code\":20}'; "
       "echo '{\"schema\":\"quorvan-public-uninstall/1\",\"code\":23}'",
       23},
      {"a long line before it", "head -c 200000 /dev/zero | tr '\\0' a; echo; echo '" + report + "'",
       3010},
      {"nothing", "exit 1602", std::nullopt},
      {"beyond a mebibyte",
       "head -c 1048577 /dev/zero | tr '\\0' a; echo; echo '" + report + "'", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_of(c.shell), c.code) << c.what;
  }
}

class HandOff : public ::testing::Test {
 protected:
  // root_ is built before SetUp runs, so its `ready` flag is judged only after the skip for users
  // who may not lay out the protected folders.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the protected folders belong to the administrator";
    ASSERT_TRUE(root_.ready);
  }
  test::InstalledRoot root_;
};

// The tool exits with 4 but reports 3010, so a result of 3010 shows that the report outranks the
// exit code.
TEST_F(HandOff, TheVerifiedToolIsStartedAndItsReportCodeReturned) {
  ASSERT_TRUE(root_.put_recovery_tool(std::string(kReport3010) + "\n", 4));
  EXPECT_EQ(hand_off_to_recovery_tool(false), 3010u);
  EXPECT_EQ(hand_off_to_recovery_tool(true), 3010u);
  EXPECT_EQ(root_.tool_runs(), (std::vector<std::string>{"--uninstall-launched",
                                                          "--uninstall-launched --after-restart"}));
  EXPECT_TRUE(platform::shown_messages().empty());
}

// Code 20 is not accepted in a report, so the result comes from the exit code. 1602 is no report
// code either, which shows that the exit code is not held to that list.
TEST_F(HandOff, WithoutAReportTheToolsExitCodeIsTheResult) {
  for (const int code : {1602, 23, 0}) {
    ASSERT_TRUE(root_.put_recovery_tool("{\"schema\":\"quorvan-public-uninstall/1\",\"code\":20}\n",
                                        code));
    EXPECT_EQ(hand_off_to_recovery_tool(false), static_cast<std::uint32_t>(code));
  }
  EXPECT_TRUE(platform::shown_messages().empty());
}

TEST_F(HandOff, AToolOtherThanTheRecordedOneIsNeverStarted) {
  // Run after each change below. The run log and the shown messages add up over the test, so the
  // log has to stay empty throughout and the newest message is the one compared.
  const auto refused = [this] {
    EXPECT_EQ(hand_off_to_recovery_tool(false), kHandOffFailed);
    EXPECT_TRUE(root_.tool_runs().empty());
    const auto shown = platform::shown_messages();
    ASSERT_FALSE(shown.empty());
    // 0x10030 is the warning icon, 0x30, with the foreground flag, 0x10000; the OK button adds 0.
    EXPECT_EQ(shown.back(), (platform::ShownMessage{0x10030, "Quorvan",
                                                    std::string(kVerificationFailedMessage)}));
  };
  // One byte longer than recorded.
  root_.grow_recovery_tool();
  // Growing the file leaves its signature and the record as they were, so both still describe the
  // shorter script.
  refused();
  // Signed by another publisher.
  ASSERT_TRUE(root_.put_recovery_tool("", 0));
  // Read back so that the other publisher signs exactly the bytes on disk: size and digest still
  // match the record, and only the signer differs.
  const std::string script = [&] {
    std::ifstream in(root_.recovery_tool(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  testing::TestPublisher stranger("Someone Else");
  std::ofstream(platform::signature_path_of(root_.recovery_tool()), std::ios::binary)
      << stranger.sign_detached_timestamped(script);
  refused();
  // Recorded without a signer.
  root_.release.members[1].signer.reset();
  // Called after the signer is cleared, because this call writes the record from `release`; it
  // renews the member's size and digest but not its signer.
  ASSERT_TRUE(root_.put_recovery_tool("", 0));
  refused();
}

}  // namespace
}  // namespace quorvan::uninstaller
