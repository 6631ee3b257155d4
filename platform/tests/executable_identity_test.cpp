/*
 * Checks how Windows path text is tied to files under a temporary machine root, and how a game
 * executable is pinned and later verified again. Paths map to host paths and back, opens report
 * Win32 codes, and a fence taken on a file is rechecked after the file is replaced or written to.
 * The canonical path held by a fence is also what the application id is computed from, so two
 * spellings of one file share an id.
 */
#include "platform/executable_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/required.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

class ExecutableIdentity : public ::testing::Test {
 protected:
  // Creates missing parent folders and replaces old content; the stream closes on return, so the
  // bytes are in the file before the next step.
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  test::TemporaryMachine machine_;
  // Refers into machine_, which must stay declared first because members are initialised in
  // declaration order.
  const fs::path& root_ = machine_.root();
};

TEST_F(ExecutableIdentity, WindowsPathsMapUnderTheRootAndBack) {
  struct Case {
    const char* text;
    std::optional<fs::path> host;  // relative to the root
  };
  // The drive letter is upper-cased and a doubled separator collapses, so d:\x\\y.exe becomes
  // D/x/y.exe. Refused are a parent component, a forward slash inside the path, a path without a
  // drive, and a drive with no separator after it.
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
    // Compared first, so that the expected path is dereferenced below only when both sides hold
    // one.
    ASSERT_EQ(host.has_value(), c.host.has_value()) << c.text;
    if (host) {
      EXPECT_EQ(*host, root_ / *c.host) << c.text;
    }
  }
  EXPECT_EQ(windows_path_of(root_ / "C" / "Games" / "a.exe"), "C:\\Games\\a.exe");
  EXPECT_EQ(windows_path_of(root_ / "UNC" / "s" / "x.exe"), "\\\\s\\x.exe");
  EXPECT_EQ(windows_path_of("/elsewhere/a.exe"), std::nullopt);
}

TEST_F(ExecutableIdentity, MissingFilesCarryWin32Codes) {
  // Stands as a file where the second case needs a folder: a missing last name gives 2, a parent
  // that is no folder gives 3.
  write(root_ / "C" / "file", "x");
  struct Case {
    const char* text;
    std::uint32_t code;
  };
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
  EXPECT_TRUE(reverify_fenced_executable(*fenced).ok());

  // Replaced under the same name: lost.
  fs::rename(root_ / "C" / "g.exe", root_ / "C" / "old.exe");
  // The bytes equal the old ones and the old file still exists under another name, so only the
  // identity of the file can reveal the swap.
  write(root_ / "C" / "g.exe", "one");
  EXPECT_FALSE(reverify_fenced_executable(*fenced).ok());
  EXPECT_TRUE(fence_lost_or_changed(*fenced));

  // Written in place: changed.
  auto second = fence_game_executable("C:\\g.exe");
  ASSERT_TRUE(second.ok());
  { std::ofstream(root_ / "C" / "g.exe", std::ios::app) << "more"; }
  // The appending stream closed at the end of its block, so the same file has grown from 3 to 7
  // bytes by now.
  auto again = reverify_fenced_executable(*second);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "fenced game executable changed");
}

TEST_F(ExecutableIdentity, FenceRefusesLinksAndFolders) {
  write(root_ / "C" / "real.exe", "x");
  fs::create_symlink(root_ / "C" / "real.exe", root_ / "C" / "link.exe");
  fs::create_directories(root_ / "C" / "dir.exe");
  // A link is not followed (ERROR_CANT_RESOLVE_FILENAME); a folder is no file to run.
  auto link = fence_game_executable("C:\\link.exe");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code, 1921u);
  EXPECT_EQ(link.error().message, "Too many levels of symbolic links");
  auto folder = fence_game_executable("C:\\dir.exe");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, 5u);
  EXPECT_EQ(folder.error().message, "Access is denied.");
}

TEST_F(ExecutableIdentity, AppIdFollowsTheCanonicalPath) {
  write(root_ / "C" / "Games" / "a.exe", "x");
  write(root_ / "C" / "Games" / "b.exe", "x");
  // A link in the middle of a path is followed, unlike the link as last component that the fence
  // refuses above.
  fs::create_directory_symlink(root_ / "C" / "Games", root_ / "C" / "Alias");
  auto id_of = [](const char* text) {
    auto fenced = fence_game_executable(text);
    quorvan::testing::required(fenced, text);
    return *wfp_app_id_from_executable(fenced->canonical);
  };
  EXPECT_EQ(id_of("C:\\Games\\a.exe"), id_of("C:\\Alias\\a.exe"));
  // Both files hold the same byte, so the ids differ by path and not by content.
  EXPECT_NE(id_of("C:\\Games\\a.exe"), id_of("C:\\Games\\b.exe"));
}

}  // namespace
}  // namespace quorvan::platform
