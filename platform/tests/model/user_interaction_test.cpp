#include "platform/model/user_interaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

TEST(MessageBoxes, AreRecordedAndAnsweredInTurn) {
  test::TemporaryMachine machine;
  std::filesystem::create_directories(machine.root() / "desktop");
  std::ofstream(machine.root() / "desktop" / "answers") << "6\n";
  EXPECT_EQ(show_message_box("Quorvan", "first\nline \\ two", kMbYesNo), kIdYes);
  // No answer left: a question is answered No, a notice OK.
  EXPECT_EQ(show_message_box("Quorvan", "second", kMbYesNo | kMbIconQuestion), kIdNo);
  EXPECT_EQ(show_message_box("Quorvan", "third", kMbIconWarning), kIdOk);
  const std::vector<ShownMessage> expected = {
      {kMbYesNo, "Quorvan", "first\nline \\ two"},
      {kMbYesNo | kMbIconQuestion, "Quorvan", "second"},
      {kMbIconWarning, "Quorvan", "third"},
  };
  EXPECT_EQ(shown_messages(), expected);
}

TEST(ElevatedRun, WaitsForTheProgramOrReportsTheDeclinedPrompt) {
  test::TemporaryMachine machine;
  auto ran = run_elevated_and_wait("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran.value(), 7u);
  auto missing = run_elevated_and_wait(machine.root() / "no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, win32::kFileNotFound);
  std::filesystem::create_directories(machine.root() / "desktop");
  std::ofstream(machine.root() / "desktop" / "elevation") << "decline\n";
  auto declined = run_elevated_and_wait("/bin/sh", {"-c", "exit 0"});
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().code, kErrorCancelled);
}

}  // namespace
}  // namespace quorvan::platform
