/*
 * Runs the upkeep of the client's Start menu link against the folders of a temporary machine. A
 * test arranges files in the user's or the all-users programs folder, runs a pass, and compares
 * its outcome as text and often the link's bytes too. Most go through outcome(), which hands the
 * reconciling step a folder directly; two tests run the whole pass, which works the folder out
 * from the running program's path and the environment, and which writes a state file for an
 * installed copy.
 */
#include "client_gui/window/start_menu.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api_types/start_menu_link.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace fs = std::filesystem;
using namespace start_menu_outcome;

constexpr std::string_view kFolder = "C:\\Program Files\\Quorvan";

std::string link_for(std::string_view folder) {
  auto bytes = api_types::build_start_menu_link(folder);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value; a refused
  // folder is reported here and yields empty bytes.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// A file that cannot be opened reads as an empty string, so a missing link shows as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what is already there, as ofstream truncates. The unnamed stream closes at the end of
// its statement, so the bytes are written out before the caller goes on.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class StartMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    programs = *platform::user_programs_dir();
    common = *platform::common_programs_dir();
    // Only the user's folder is made here; a test that wants an all-users link gets that folder
    // through put().
    fs::create_directories(programs);
    env.set("LOCALAPPDATA", (machine.root() / "LocalAppData").string());
  }
  fs::path link() const { return programs / "Quorvan.lnk"; }
  // Passing std::nullopt means that the program is not the installed copy. The all-users link is
  // read again at each call, so a test may change it between two calls.
  std::string outcome(const std::optional<std::string>& folder = std::string(kFolder)) {
    return format_start_menu_outcome(
        reconcile_start_menu_link(programs, folder, read_all_users_link(common)));
  }
  // The running program as the installed client of `base`, with its launcher beside it.
  void install(const fs::path& base) {
    fs::create_directories(base / "Quorvan");
    // The link leads from the installed client's path to the test program itself, which is what
    // makes this process count as the installed copy.
    fs::create_symlink(*platform::current_program_path(), base / "Quorvan" / "QuorvanClient.exe");
    put(base / "Quorvan" / "Quorvan.exe", "launcher");
    env.set("ProgramW6432", base.string());
  }

  test::TemporaryMachine machine;
  testing::ScopedEnvironment env;
  fs::path programs;
  fs::path common;
};

TEST_F(StartMenuTest, AMissingLinkIsCreatedAndThenFoundPresentUntouched) {
  EXPECT_EQ(outcome(), "created");
  EXPECT_EQ(read_all(link()), link_for(kFolder));
  // Equal bytes alone would not tell a rewrite from no write; the unchanged time does.
  const auto written = fs::last_write_time(link());
  EXPECT_EQ(outcome(), "present");
  EXPECT_EQ(fs::last_write_time(link()), written);
}

TEST_F(StartMenuTest, TheSameAllUsersLinkAddsNothingAndAnotherOneDoesNot) {
  put(common / "Quorvan" / "Quorvan.lnk", link_for(kFolder));
  EXPECT_EQ(outcome(), "skipped all_users_link_present");
  EXPECT_FALSE(fs::exists(link()));
  // The all-users link now names another folder, so it no longer stands in for the user's own
  // link.
  put(common / "Quorvan" / "Quorvan.lnk", link_for("D:\\Games\\Quorvan"));
  EXPECT_EQ(outcome(), "created");
  EXPECT_EQ(read_all(link()), link_for(kFolder));
}

TEST_F(StartMenuTest, AnEarlierLinkOfThisProgramIsRepairedAndAnyOtherLeft) {
  put(link(), link_for("D:\\Games\\Quorvan"));
  EXPECT_EQ(outcome(), "repaired");
  EXPECT_EQ(read_all(link()), link_for(kFolder));

  struct Case {
    const char* name;
    std::string bytes;
  };
  // One changed byte is enough to make a link foreign. Only a link that matches what the builder
  // makes for some folder is repaired, so one edited by the user survives.
  std::string edited = link_for("D:\\Games\\Quorvan");
  edited[56] = 1;  // the icon index
  std::string other_case = link_for("D:\\Games\\Quorvan");
  // The length is given because the literal holds a NUL: "\Quorvan.exe" is 12 characters and the
  // NUL is the 13th, so only a path that ends there is found. The match starts at the backslash,
  // which puts the Q at at + 1.
  const auto at = other_case.find(std::string("\\Quorvan.exe\0", 13));
  ASSERT_NE(at, std::string::npos);
  other_case[at + 1] = 'q';  // the launcher's name in the base path, in another case
  const Case cases[] = {{"edited icon index", edited},
                        {"launcher in another case", other_case},
                        {"5000 bytes", std::string(5000, 'x')},
                        {"a text file", "not a link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(link(), c.bytes);
    EXPECT_EQ(outcome(), "left foreign_link");
    EXPECT_EQ(read_all(link()), c.bytes);
  }
}

TEST_F(StartMenuTest, WhatIsNotAFileIsLeftAndABadProgramsFolderSkipped) {
  fs::create_directory(link());
  EXPECT_EQ(outcome(), "left not_a_file");
  fs::remove(link());
  // The target does not exist. The outcome must come from the symlink itself, since following it
  // would find nothing and look like a missing link.
  fs::create_symlink(machine.root() / "elsewhere.lnk", link());
  EXPECT_EQ(outcome(), "left reparse_point");
  fs::remove(link());

  const fs::path real = programs.parent_path() / "RealPrograms";
  // The programs folder is moved aside, then replaced in turn by a symlink to it, by a plain file
  // and by nothing; the first two are skipped and only the last is a failure.
  fs::rename(programs, real);
  fs::create_directory_symlink(real, programs);
  EXPECT_EQ(outcome(), "skipped programs_reparse_point");
  fs::remove(programs);
  put(programs, "a file");
  EXPECT_EQ(outcome(), "skipped programs_not_a_folder");
  fs::remove(programs);
  EXPECT_TRUE(outcome().starts_with("failed programs: "));
}

TEST_F(StartMenuTest, AFolderTheLinkCannotNameWritesNothing) {
  // In turn a double quote, a letter outside ASCII, a network path and a path with a parent step.
  for (std::string folder : {"C:\\Program \"Files\\Quorvan", "C:\\Quorv\xC3\xA4n", "\\\\share\\Quorvan",
                             "C:\\Program Files\\..\\Quorvan"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(outcome(folder), "skipped path_not_expressible");
    EXPECT_FALSE(fs::exists(link()));
  }
  EXPECT_EQ(outcome(std::nullopt), "skipped not_installed_copy");
}

TEST_F(StartMenuTest, AWriteSweepsStaleTemporariesAndFailsOverANewFile) {
  // What stands between the link's name and .tmp decides: 123 has the form of a process id and is
  // swept, while the empty part in the next name is not, so that file stays.
  const fs::path stale = programs / ".Quorvan.lnk.123.tmp";
  const fs::path kept = programs / ".Quorvan.lnk..tmp";
  put(stale, std::string(100, 'x'));
  put(kept, std::string(100, 'x'));
  ASSERT_TRUE(write_link_atomically(link(), link_for(kFolder), false));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(kept));

  // Without replace, a file that is already there stays and no temporary file is left.
  put(link(), "theirs");
  auto refused = write_link_atomically(link(), link_for(kFolder), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_all(link()), "theirs");
  ASSERT_TRUE(write_link_atomically(link(), link_for(kFolder), true));
  EXPECT_EQ(read_all(link()), link_for(kFolder));
  // Temporary names end in the writer's process id and .tmp, so process 4711 would leave
  // .Quorvan.lnk.4711.tmp behind.
  for (const auto& entry : fs::directory_iterator(programs)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(
        "." + std::to_string(platform::current_process_id()) + ".tmp"));
  }
}

TEST_F(StartMenuTest, TheInstalledCopyRecordsItsPassAndABuildCopyLeavesNoState) {
  const fs::path state = machine.root() / "LocalAppData" / "Quorvan" / "start-menu.txt";
  // The base is named but holds no Quorvan folder yet, so the running program is still a build
  // copy.
  env.set("ProgramW6432", (machine.root() / "Program Files").string());
  EXPECT_EQ(format_start_menu_outcome(start_menu_upkeep_pass(*platform::current_program_path())),
            "skipped not_installed_copy");
  EXPECT_FALSE(fs::exists(state));

  install(machine.root() / "Program Files");
  // The host folder comes back as the Windows path it stands for: Program Files under the
  // machine's root becomes C:\Program Files\Quorvan.
  EXPECT_EQ(installed_launcher_folder(*platform::current_program_path(), std::string(
                                          (machine.root() / "Program Files").string())),
            std::string(kFolder));
  EXPECT_EQ(format_start_menu_outcome(start_menu_upkeep_pass(*platform::current_program_path())),
            "created");
  const std::string line = read_all(state);
  EXPECT_TRUE(line.ends_with(" start_menu Quorvan.lnk created\r\n")) << line;
  // A negative number is written as 0, as -5 is here.
  EXPECT_EQ(start_menu_state_line(Present{}, -5), "0 start_menu Quorvan.lnk present\r\n");
  const auto link_bytes = read_all(link());
  EXPECT_EQ(link_bytes.size(), 427u);
  // The explicit length keeps the three NULs, at which a plain literal would end. The bytes are 76
  // in little-endian order, the header size that opens a shell link file.
  EXPECT_EQ(link_bytes.substr(0, 4), std::string("\x4C\0\0\0", 4));
}

TEST_F(StartMenuTest, AnInstallFolderWithADoubleQuoteGetsNoLink) {
  install(machine.root() / "Pro\"grams");
  EXPECT_EQ(format_start_menu_outcome(start_menu_upkeep_pass(*platform::current_program_path())),
            "skipped path_not_expressible");
  EXPECT_FALSE(fs::exists(link()));
  // This copy does count as installed, so unlike a build copy it records its skip.
  EXPECT_TRUE(read_all(machine.root() / "LocalAppData" / "Quorvan" / "start-menu.txt")
                  .ends_with(" start_menu Quorvan.lnk skipped path_not_expressible\r\n"));
}

// These texts are what the state file records. Variants with a reason put it after the word and
// one space; the others are a single word.
TEST(StartMenuOutcomeText, EveryVariantHasItsForm) {
  EXPECT_EQ(format_start_menu_outcome(Skipped{"programs_reparse_point"}),
            "skipped programs_reparse_point");
  EXPECT_EQ(format_start_menu_outcome(Present{}), "present");
  EXPECT_EQ(format_start_menu_outcome(Created{}), "created");
  EXPECT_EQ(format_start_menu_outcome(Repaired{}), "repaired");
  EXPECT_EQ(format_start_menu_outcome(Left{"foreign_link"}), "left foreign_link");
  EXPECT_EQ(format_start_menu_outcome(Failed{"programs: known folder unavailable"}),
            "failed programs: known folder unavailable");
}

}  // namespace
}  // namespace quorvan::client_gui
