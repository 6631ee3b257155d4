/*
 * Drives path translation, the file identity walk, the fence with its re-verification, and
 * application ids against a temporary machine root in which the folder C plays drive C. Tests on
 * the fixture lay out files under root_, name them by Windows-style text, and compare the result
 * or the error's message, code and flags. A fenced value is held across changes on disk and then
 * handed to reverify_fenced_executable, so the order of fencing, changing and verifying is what
 * those tests are about. The two tests outside the fixture pass in plain text and create no files.
 */
#include "platform/processes/executable_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/files/volumes.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

class ExecutableIdentity : public ::testing::Test {
 protected:
  // Creates the parent folders first, so a test can name a deep path directly. Writing to an
  // existing file truncates it in place and keeps its inode; a name whose file was renamed away
  // gets a new file.
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  test::TemporaryMachine machine_;
  // Bound to machine_ during construction, so it must stay declared after it: members are
  // initialised in declaration order.
  const fs::path& root_ = machine_.root();
};

TEST_F(ExecutableIdentity, WindowsPathsMapUnderTheRootAndBack) {
  struct Case {
    const char* text;
    // No value means the text must be refused.
    std::optional<fs::path> host;  // relative to the root
  };
  // The drive letter becomes an upper-case folder and a doubled separator collapses, so
  // d:\x\\y.exe lands at D/x/y.exe, while a share goes under UNC. The refused texts climb with ..,
  // mix in a forward slash, start with one, or lack the separator after the colon.
  const Case cases[] = {
      {"C:\\Games\\a.exe", fs::path("C/Games/a.exe")},
      {"d:\\x\\\\y.exe", fs::path("D/x/y.exe")},
      {"\\\\server\\share\\g.exe", fs::path("UNC/server/share/g.exe")},
      {"C:\\Games\\..\\..\\etc\\passwd", std::nullopt},
      {"C:\\a/b.exe", std::nullopt},
      {"/usr/bin/a.exe", std::nullopt},
      {"C:games.exe", std::nullopt},
  };
  for (const Case& c : cases) {
    auto host = host_path_of(c.text);
    // Comparing presence first, and stopping on a mismatch, makes the dereference of c.host below
    // valid.
    ASSERT_EQ(host.has_value(), c.host.has_value()) << c.text;
    if (host) {
      EXPECT_EQ(*host, root_ / *c.host) << c.text;
    }
  }
  // On the way back the first folder under the root decides the form: a drive folder gives a
  // letter and colon, UNC gives two leading backslashes. A path outside the root has no Windows
  // name.
  EXPECT_EQ(windows_path_of(root_ / "C" / "Games" / "a.exe"), "C:\\Games\\a.exe");
  EXPECT_EQ(windows_path_of(root_ / "UNC" / "s" / "x.exe"), "\\\\s\\x.exe");
  EXPECT_EQ(windows_path_of("/elsewhere/a.exe"), std::nullopt);
}

TEST_F(ExecutableIdentity, MissingFilesCarryWin32Codes) {
  write(root_ / "C" / "file", "x");
  struct Case {
    const char* text;
    std::uint32_t code;
  };
  // Win32 tells a missing last component (2, file not found) from a path that breaks earlier (3,
  // path not found). C:\file is a regular file, so nothing can lie under it.
  for (const Case& c : {Case{"C:\\absent.exe", 2}, Case{"C:\\file\\under.exe", 3}}) {
    auto identity = open_game_file_identity(c.text);
    ASSERT_FALSE(identity.ok()) << c.text;
    EXPECT_EQ(identity.error().code, c.code) << c.text;
    EXPECT_FALSE(identity.error().nt_status);
  }
}

TEST_F(ExecutableIdentity, FenceNoticesReplacementAndChange) {
  write(root_ / "C" / "g.exe", "one");
  auto fenced = fence_game_executable("C:\\g.exe");
  ASSERT_TRUE(fenced.ok()) << fenced.error().message;
  // The untouched file has to pass first, otherwise the failures below would prove nothing about
  // the changes.
  EXPECT_TRUE(reverify_fenced_executable(*fenced).ok());

  // Replaced under the same name: lost.
  fs::rename(root_ / "C" / "g.exe", root_ / "C" / "old.exe");
  // The name and the bytes are the same as before, so neither gives the swap away. The old file
  // lives on as old.exe and keeps its inode in use, so the new one must have a different inode.
  write(root_ / "C" / "g.exe", "one");
  EXPECT_FALSE(reverify_fenced_executable(*fenced).ok());
  EXPECT_TRUE(fence_lost_or_changed(*fenced));

  // Written in place: changed.
  auto second = fence_game_executable("C:\\g.exe");
  // The first fence is already lost, so the second case needs a new one, taken on the file that
  // now bears the name.
  ASSERT_TRUE(second.ok());
  { std::ofstream(root_ / "C" / "g.exe", std::ios::app) << "more"; }
  // The append keeps the inode but grows the file from 3 to 7 bytes, hence changed and not lost.
  // The temporary stream is destroyed at the end of its statement, so the bytes are written out
  // before this call.
  auto again = reverify_fenced_executable(*second);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "fenced game executable changed");
}

TEST_F(ExecutableIdentity, FenceRefusesLinksAndFolders) {
  write(root_ / "C" / "real.exe", "x");
  // The target is a plain file with a good name, so a refusal can come only from the link itself.
  fs::create_symlink(root_ / "C" / "real.exe", root_ / "C" / "link.exe");
  // The .exe ending gets the folder past the name rule, which leaves its type as the reason for
  // the refusal.
  fs::create_directories(root_ / "C" / "dir.exe");
  // A link is refused as itself, never followed; a folder is no file to run.
  auto link = fence_game_executable("C:\\link.exe");
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().invalid_input);
  EXPECT_EQ(link.error().message, "unsupported executable file or reparse traversal");
  auto folder = fence_game_executable("C:\\dir.exe");
  ASSERT_FALSE(folder.ok());
  // 5 is the Win32 access-denied code, so a folder is reported differently from the link above.
  EXPECT_EQ(folder.error().code, 5u);
  EXPECT_EQ(folder.error().message, "Access is denied.");
}

TEST(ExecutablePathRules, OnlyThePlainLocalFormPasses) {
  struct Case {
    std::string path;
    std::string error;  // empty: passes
  };
  const std::string required = "absolute local DOS executable path required";
  const std::string component = "unsupported executable path component";
  const std::string exe = "local .exe required";
  const std::vector<Case> cases = {
      {"C:\\Games\\Game One\\game.exe", ""},
      {"d:\\g.EXE", ""},
      {"C:\\COM0\\CONSOLE\\con_\\g.exe", ""},
      {"C:\\" + std::string(255, 'a') + "\\g.exe", ""},
      {"C:\\a.e", required},
      {"\\\\server\\share\\g.exe", required},
      {"Games\\g.exe", required},
      {"1:\\Games\\g.exe", required},
      {"C:/Games/g.exe", required},
      {"C:\\Games/g.exe", required},
      {"C:\\" + std::string(32000, 'a') + ".exe", required},
      {"C:\\Games\\\\g.exe", component},
      {"C:\\.\\g.exe", component},
      {"C:\\Games\\..\\g.exe", component},
      {"C:\\Games.\\g.exe", component},
      {"C:\\Games \\g.exe", component},
      {"C:\\" + std::string(256, 'a') + "\\g.exe", component},
      {"C:\\CON\\g.exe", component},
      {"C:\\con.txt\\g.exe", component},
      {"C:\\Lpt9\\g.exe", component},
      {"C:\\COM\u00B9\\g.exe", component},
      {"C:\\conout$\\g.exe", component},
      {"C:\\Ga|mes\\g.exe", component},
      {"C:\\Ga\x01mes\\g.exe", component},
      {"C:\\Ga\u0085mes\\g.exe", component},
      {"C:\\g?.exe", component},
      {"C:\\Games\\", component},
      {"C:\\Games\\.exe", exe},
      {"C:\\Games\\game.exe.txt", exe},
  };
  for (const Case& c : cases) {
    auto parsed = parse_local_executable_path(c.path);
    // Shortened so that a failing case with 32,000 characters does not flood the output.
    const std::string shown = c.path.substr(0, 60);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << shown << ": " << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed.ok()) << shown;
      EXPECT_EQ(parsed.error().message, c.error) << shown;
    }
  }
  auto parsed = parse_local_executable_path("d:\\Games\\g.EXE");
  ASSERT_TRUE(parsed.ok());
  // The drive letter is folded to upper case, while the components keep the case they were typed
  // in.
  EXPECT_EQ(parsed->drive_letter, 'D');
  EXPECT_EQ(parsed->components, (std::vector<std::string>{"Games", "g.EXE"}));
}

TEST_F(ExecutableIdentity, TheWalkRefusesLinksSecondNamesAndRedirectedDrives) {
  write(root_ / "C" / "Games" / "a.exe", "x");
  write(root_ / "C" / "Games" / "b.exe", "x");
  fs::create_directory_symlink(root_ / "C" / "Games", root_ / "C" / "Alias");
  // The hard link raises the file's link count to 2, so b.exe is refused even under its first
  // name.
  fs::create_hard_link(root_ / "C" / "Games" / "b.exe", root_ / "C" / "Games" / "b2.exe");
  fs::create_directory_symlink(root_ / "C", root_ / "E");
  // A FIFO has a good name but is no regular file. A plain blocking open for reading would hang
  // here, since nobody writes to it.
  ASSERT_EQ(::mkfifo((root_ / "C" / "Games" / "pipe.exe").c_str(), 0600), 0);
  const std::string traversal = "unsupported executable file or reparse traversal";
  struct Case {
    const char* path;
    std::string error;
  };
  // The files behind the Alias and E: paths exist and could be reached by following the links, so
  // the refusals come from the walk. C:\Games\a.txt does not exist, yet the name rule answers and
  // not a file-not-found error.
  const Case cases[] = {
      {"C:\\Alias\\a.exe", traversal},
      {"C:\\Games\\b.exe", traversal},
      {"C:\\Games\\pipe.exe", traversal},
      {"E:\\Games\\a.exe", "drive is not a local disk volume"},
      {"C:\\Games\\a.txt", "local .exe required"},
  };
  for (const Case& c : cases) {
    auto identity = open_game_file_identity(c.path);
    ASSERT_FALSE(identity.ok()) << c.path;
    EXPECT_TRUE(identity.error().invalid_input) << c.path;
    EXPECT_EQ(identity.error().message, c.error) << c.path;
  }
  // a.exe has a single name and real folders above it, so it passes beside all the refused
  // neighbours.
  auto fenced = fence_game_executable("c:\\Games\\a.exe");
  ASSERT_TRUE(fenced.ok()) << fenced.error().message;
  EXPECT_EQ(fenced->canonical_path, "C:\\Games\\a.exe");
  // The volume number is left open; the test fixes just the prefix.
  EXPECT_TRUE(fenced->volume.device_path.starts_with("\\Device\\HarddiskVolume"));
  EXPECT_EQ(fenced->canonical, root_ / "C" / "Games" / "a.exe");
}

TEST_F(ExecutableIdentity, OnlyALocalNtfsVolumeHoldsAGame) {
  write(root_ / "C" / "Games" / "a.exe", "x");
  // The comparison is exact, so lower-case ntfs is refused, and a remote volume is refused even
  // when it is NTFS. A name of 31 characters is still read and found not to be NTFS; at 32 it
  // counts as unknown.
  const struct {
    VolumeFacts facts;
    const char* refusal;
  } cases[] = {
      {{"NTFS", false}, ""},
      {{"NTFS", true}, "local disk volume required"},
      {{"FAT32", false}, "local NTFS executable required"},
      {{"ntfs", false}, "local NTFS executable required"},
      {{std::string(31, 'N'), false}, "local NTFS executable required"},
      {{std::string(32, 'N'), false}, "unknown filesystem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facts.file_system_name + (c.facts.remote ? " remote" : " local"));
    // The facts of the same drive are replaced on each round, so both calls below must go by the
    // current ones and not by an earlier answer.
    ASSERT_TRUE(set_volume_facts(root_, 'C', c.facts).ok());
    auto identity = open_game_file_identity("C:\\Games\\a.exe");
    auto fenced = fence_game_executable("C:\\Games\\a.exe");
    if (*c.refusal == 0) {
      EXPECT_TRUE(identity.ok()) << identity.error().message;
      EXPECT_TRUE(fenced.ok()) << fenced.error().message;
      continue;
    }
    ASSERT_FALSE(identity.ok());
    EXPECT_TRUE(identity.error().invalid_input);
    EXPECT_EQ(identity.error().message, c.refusal);
    ASSERT_FALSE(fenced.ok());
    EXPECT_EQ(fenced.error().message, c.refusal);
  }
}

TEST_F(ExecutableIdentity, ReverifyWalksTheCanonicalPathAndTheDriveAgain) {
  write(root_ / "C" / "Games" / "g.exe", "one");
  // A folder on the path swapped for a link to where the file now lies: the path still reaches
  // the same file, but only through a link.
  auto through_link = fence_game_executable("C:\\Games\\g.exe");
  ASSERT_TRUE(through_link.ok()) << through_link.error().message;
  fs::rename(root_ / "C" / "Games", root_ / "C" / "Moved");
  fs::create_directory_symlink(root_ / "C" / "Moved", root_ / "C" / "Games");
  auto lost = reverify_fenced_executable(*through_link);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "fenced game executable lost");

  // The drive letter now names another folder holding the same file.
  fs::remove(root_ / "C" / "Games");
  // The remove above took away the link and not the folder it led to, so Moved can have its old
  // name back.
  fs::rename(root_ / "C" / "Moved", root_ / "C" / "Games");
  auto remapped = fence_game_executable("C:\\Games\\g.exe");
  ASSERT_TRUE(remapped.ok()) << remapped.error().message;
  // A pass here shows that the restored layout is good, so the failure below is due to the drive
  // folder alone.
  EXPECT_TRUE(reverify_fenced_executable(*remapped).ok());
  fs::rename(root_ / "C", root_ / "OldC");
  fs::create_directory(root_ / "C");
  // g.exe keeps its inode, bytes and path text. What differs is the folder at C, and OldC keeps
  // the former folder's inode in use.
  fs::rename(root_ / "OldC" / "Games", root_ / "C" / "Games");
  auto changed = reverify_fenced_executable(*remapped);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, "executable drive mapping changed");
}

TEST_F(ExecutableIdentity, AppIdFollowsTheCanonicalPath) {
  write(root_ / "C" / "Games" / "a.exe", "x");
  write(root_ / "C" / "Games" / "b.exe", "x");
  // Takes the id from the fence's canonical host path and not from the typed text, so two
  // spellings of one file can be compared.
  auto id_of = [](const char* text) {
    auto fenced = fence_game_executable(text);
    quorvan::testing::required(fenced, text);
    return *wfp_app_id_from_executable(fenced->canonical);
  };
  // The drive letter's case is not part of the file's name.
  EXPECT_EQ(id_of("C:\\Games\\a.exe"), id_of("c:\\Games\\a.exe"));
  EXPECT_NE(id_of("C:\\Games\\a.exe"), id_of("C:\\Games\\b.exe"));
}

TEST(ApplicationId, RefusesPathsItCannotName) {
  struct Case {
    std::string path;
    const char* error;
  };
  // 0xff can't occur in UTF-8. The explicit length of 14 keeps the NUL and the five characters
  // after it in the string, where a plain literal would end at the NUL.
  const Case cases[] = {
      {"/games/\xff.exe", "executable path encoding"},
      {std::string("/games/a\0b.exe", 14), "invalid executable path"},
      {"", "invalid executable path"},
      {"/" + std::string(2047, 'a'), "invalid WFP application ID"},
  };
  for (const Case& c : cases) {
    auto id = wfp_app_id_from_executable(c.path);
    ASSERT_FALSE(id.ok()) << c.error;
    EXPECT_TRUE(id.error().invalid_input) << c.error;
    EXPECT_EQ(id.error().message, c.error);
  }
  auto longest = wfp_app_id_from_executable("/" + std::string(2046, 'a'));
  ASSERT_TRUE(longest.ok());
  // The path has 2047 characters: as two-byte units with a two-byte terminator that makes (2047 +
  // 1) * 2 = 4096 bytes. One more character is the refused case in the table.
  EXPECT_EQ(longest->size(), 4096u);
}

}  // namespace
}  // namespace quorvan::platform
