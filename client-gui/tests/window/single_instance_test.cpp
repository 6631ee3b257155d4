/*
 * Checks how a running program is recognised as the installed client or as another instance of
 * this one. The path tests send literal strings through the comparison functions, so the paths
 * they name need not exist on disk; the last test works on live processes, its own and a spawned
 * one.
 */
#include "client_gui/window/single_instance.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/processes/spawned_program.hpp"

namespace quorvan::client_gui {
namespace {

TEST(SingleInstanceTest, PathsCompareWithoutCaseSlashOrVerbatimPrefix) {
  struct Case {
    std::string path;
    std::string process_form;
    std::string install_form;
  };
  for (const Case& c : {
           Case{"C:/Program Files/Quorvan/", "c:\\program files\\quorvan\\",
                "c:\\program files\\quorvan"},
           Case{"\\\\?\\C:\\A\\B.EXE", "c:\\a\\b.exe", "c:\\a\\b.exe"},
           Case{"", "", ""},
       }) {
    EXPECT_EQ(comparable_process_path(c.path), c.process_form) << c.path;
    EXPECT_EQ(comparable_install_path(c.path), c.install_form) << c.path;
  }
}

TEST(SingleInstanceTest, TheInstalledClientIsTheProgramUnderTheProgramFilesBase) {
  testing::ScopedEnvironment environment;
  // Set but empty counts as no base, so the value of ProgramFiles is used instead.
  environment.set("ProgramW6432", "");
  environment.set("ProgramFiles", "C:\\Program Files");
  EXPECT_EQ(program_files_base(), "C:\\Program Files");
  environment.unset("ProgramFiles");
  environment.unset("ProgramW6432");
  EXPECT_FALSE(program_files_base());
  EXPECT_FALSE(is_installed_client());

  struct Case {
    std::string path;
    // An absent base and an empty one both match nothing, even with the path that matches under
    // "C:\Program Files".
    std::optional<std::string> base;
    bool installed;
  };
  for (const Case& c : {
           Case{"C:\\Program Files\\Quorvan\\QuorvanClient.exe", "C:\\Program Files", true},
           Case{"\\\\?\\c:\\program files\\QUORVAN\\quorvanclient.EXE", "C:/Program Files/", true},
           Case{"C:\\Program Files\\Other\\QuorvanClient.exe", "C:\\Program Files", false},
           Case{"C:\\Program Files\\Quorvan\\QuorvanClient.exe", std::nullopt, false},
           Case{"C:\\Program Files\\Quorvan\\QuorvanClient.exe", "", false},
       }) {
    EXPECT_EQ(matches_installed_client(c.path, c.base), c.installed) << c.path;
  }
}

// Only another copy of this very program, of this user and session, running for 10 s or more,
// is offered for ending: neither this process nor another program ever is.
TEST(SingleInstanceTest, NeitherThisProcessNorAnotherProgramIsTakenForTheHungInstance) {
  auto self = platform::ProcessHandle::open(platform::current_process_id());
  ASSERT_TRUE(self);
  auto own = read_process_identity(*self);
  ASSERT_TRUE(own);
  EXPECT_FALSE(match_or_end_instance(own->pid, *own, true));

  testing::SpawnedProgram stranger({"/bin/cat"});
  // A pid of 0 or below would make the kill() below address a group of processes instead of this
  // one.
  ASSERT_GT(stranger.pid(), 0);
  EXPECT_FALSE(match_or_end_instance(static_cast<std::uint32_t>(stranger.pid()), *own, false));
  EXPECT_EQ(::kill(stranger.pid(), 0), 0);  // still running: it was not ended

  std::vector<std::string> lines;
  stranger.stop(lines);
}

}  // namespace
}  // namespace quorvan::client_gui
