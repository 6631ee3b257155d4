// Objects opened by path without following a link and deleted by their disposition; folders
// listed through their handle; the registry's 32-bit view; descriptor text with the well-known
// names; paths lower-cased as the system compares them.
#include "platform/files/file_disposition.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/security/caller_identity.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/folder_listing.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/registry_views.hpp"
#include "platform/security/security_text.hpp"
#include "platform/text_case.hpp"
#include "platform/win32_error.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;
namespace d = file_disposition;

// The delete right 0x10000 on top of 0x20080, the access with which folders are opened for listing
// below.
constexpr std::uint32_t kDeleteAccess = 0x30080;
// Shares everything, so an open made with it can clash only through what an earlier holder refuses
// to share.
constexpr std::uint32_t kShareAll = file_share::kRead | file_share::kWrite | file_share::kDelete;

class FileDisposition : public ::testing::Test {
 protected:
  // Names an object directly under the machine root, so that the temporary machine removes what a
  // test leaves behind.
  fs::path at(std::string_view name) const { return machine_.root() / std::string(name); }
  test::TemporaryMachine machine_;
};

TEST_F(FileDisposition, AnOpenObjectIsDeletedByItsHandleWhileItsNameStillLeadsToIt) {
  std::ofstream(at("file")) << "x";
  auto file = open_object_no_follow(at("file"), kDeleteAccess, kShareAll);
  ASSERT_TRUE(file.ok());
  // The extended form wants POSIX semantics along with the delete flag. Refusing the bare flag
  // leaves the file in place, and the same handle then succeeds with both.
  EXPECT_EQ(set_file_disposition_ex(file.value(), d::kDelete), win32::kInvalidParameter);
  EXPECT_EQ(set_file_disposition_ex(file.value(), d::kDelete | d::kPosixSemantics), 0u);
  EXPECT_FALSE(fs::exists(at("file")));

  // A name that now leads to another object is not removed.
  std::ofstream(at("moved")) << "x";
  auto moved = open_object_no_follow(at("moved"), kDeleteAccess, kShareAll);
  ASSERT_TRUE(moved.ok());
  fs::rename(at("moved"), at("elsewhere"));
  // The handle's object now lives at "elsewhere" while a new file holds the path it was opened by.
  // Deleting by the remembered path would remove the wrong one.
  std::ofstream(at("moved")) << "y";
  EXPECT_EQ(set_file_disposition(moved.value()), 0u);  // its own current name is removed
  EXPECT_TRUE(fs::exists(at("moved")));
  EXPECT_FALSE(fs::exists(at("elsewhere")));

  fs::create_directories(at("folder") / "inner");
  auto folder = open_object_no_follow(at("folder"), kDeleteAccess, kShareAll);
  ASSERT_TRUE(folder.ok());
  // The refusal does not spoil the handle: once the inner folder is gone, the same handle deletes
  // the folder.
  EXPECT_EQ(set_file_disposition(folder.value()), win32::kDirNotEmpty);
  fs::remove(at("folder") / "inner");
  EXPECT_EQ(set_file_disposition(folder.value()), 0u);
  EXPECT_FALSE(fs::exists(at("folder")));
}

TEST_F(FileDisposition, OpensTellMissingNamesLinksAndSharingApart) {
  EXPECT_EQ(open_object_no_follow(at("absent"), kDeleteAccess, kShareAll).error(),
            win32::kFileNotFound);
  // Here the parent is missing and not just the last name, which gives a different code.
  EXPECT_EQ(open_object_no_follow(at("absent") / "child", kDeleteAccess, kShareAll).error(),
            win32::kPathNotFound);
  std::ofstream(at("held")) << "x";
  // Shares reading only, so the later open fails on the delete access it asks for, although it
  // shares everything itself. The holder has to stay open until that attempt is made.
  auto holder = open_object_no_follow(at("held"), 0x1, file_share::kRead);
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(open_object_no_follow(at("held"), kDeleteAccess, kShareAll).error(),
            win32::kSharingViolation);
  // A link is opened as itself and deleting it leaves its target.
  fs::create_directory(at("target"));
  fs::create_directory_symlink(at("target"), at("link"));
  auto link = open_object_no_follow(at("link"), kDeleteAccess, kShareAll);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(set_file_disposition(link.value()), 0u);
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_TRUE(fs::is_directory(at("target")));
}

TEST_F(FileDisposition, EachFormCanBeRefusedFromATest) {
  std::ofstream(at("file")) << "x";
  // The two forms are faulted under separate names and with different codes, so each result below
  // shows which fault was hit. Opening the file is not affected.
  ASSERT_TRUE(set_injected_fault(machine_.root(), "FileDispositionInfoEx", 87).ok());
  ASSERT_TRUE(set_injected_fault(machine_.root(), "FileDispositionInfo", 5).ok());
  auto file = open_object_no_follow(at("file"), kDeleteAccess, kShareAll);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(set_file_disposition_ex(file.value(), d::kDelete | d::kPosixSemantics), 87u);
  EXPECT_EQ(set_file_disposition(file.value()), 5u);
  // A refused disposition must leave the file alone.
  EXPECT_TRUE(fs::exists(at("file")));
}

TEST_F(FileDisposition, AFolderIsListedThroughItsHandleWithWhatEachEntryIs) {
  fs::create_directories(at("f") / "sub");
  std::ofstream(at("f") / "file") << "x";
  fs::create_symlink(at("f") / "file", at("f") / "link");
  auto folder = open_object_no_follow(at("f"), 0x20080, kShareAll);
  ASSERT_TRUE(folder.ok());
  // The child is looked up relative to the open folder. The name ".." is rejected as invalid, so
  // this lookup cannot climb out of the folder.
  auto child = open_child_object_no_follow(folder.value(), "sub", 0x20080, kShareAll);
  EXPECT_TRUE(child.ok());
  EXPECT_EQ(open_child_object_no_follow(folder.value(), "..", 0x20080, kShareAll).error(),
            win32::kInvalidName);
  // Listed as the folder that was opened, whatever its path names now.
  fs::rename(at("f"), at("g"));
  auto listed = list_open_folder(folder.value());
  ASSERT_TRUE(listed.ok());
  // A map makes the comparison independent of the order in which entries are listed. Comparing it
  // whole also shows that "." and ".." are not reported, and that the link appears as a link and
  // not as the file it points to.
  std::map<std::string, ListedKind> kinds;
  for (const ListedEntry& entry : listed.value()) kinds[entry.name] = entry.kind;
  EXPECT_EQ(kinds, (std::map<std::string, ListedKind>{{"file", ListedKind::file},
                                                      {"link", ListedKind::link},
                                                      {"sub", ListedKind::folder}}));
}

TEST_F(FileDisposition, TheThirtyTwoBitViewOfSoftwareIsItsWow6432NodeTwin) {
  // The 32-bit view inserts WOW6432Node after SOFTWARE only when that is the whole first
  // component: SOFTWAREX and SYSTEM keep their paths, and the 64-bit view changes nothing.
  EXPECT_EQ(local_machine_view_path("SOFTWARE\\Quorvan", false), "SOFTWARE\\WOW6432Node\\Quorvan");
  EXPECT_EQ(local_machine_view_path("SOFTWARE\\Quorvan", true), "SOFTWARE\\Quorvan");
  EXPECT_EQ(local_machine_view_path("SYSTEM\\Setup", false), "SYSTEM\\Setup");
  EXPECT_EQ(local_machine_view_path("SOFTWAREX\\A", false), "SOFTWAREX\\A");
  const std::uint8_t one[] = {1, 0, 0, 0};
  // Written at the full path of the twin, so the 32-bit view finds the key under its plain name
  // while the 64-bit view does not.
  ASSERT_TRUE(set_registry_value(machine_.root(), "SOFTWARE\\WOW6432Node\\Quorvan\\Old", "v",
                                 registry::kRegDword, one)
                  .ok());
  EXPECT_TRUE(reg_open_local_machine_view_key("SOFTWARE\\Quorvan\\Old", false).ok());
  EXPECT_EQ(reg_open_local_machine_view_key("SOFTWARE\\Quorvan\\Old", true).error(),
            win32::kFileNotFound);
  // A delete through the wrong view misses and leaves the twin alone, which the successful delete
  // after it relies on.
  EXPECT_EQ(reg_delete_local_machine_view_key("SOFTWARE\\Quorvan\\Old", true).error(),
            win32::kFileNotFound);
  EXPECT_TRUE(reg_delete_local_machine_view_key("SOFTWARE\\Quorvan\\Old", false).ok());
  EXPECT_EQ(reg_open_local_machine_view_key("SOFTWARE\\Quorvan\\Old", false).error(),
            win32::kFileNotFound);
}

TEST(SecurityText, WellKnownTrusteesAreWrittenByTheirNames) {
  auto security = object_security_from_sddl(
      "O:SYG:SYD:P(A;OICI;FA;;;BA)(D;;0x1;;;WD)(A;OICIIO;FA;;;CO)"
      "(A;;FR;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
      1);
  ASSERT_TRUE(security.ok());
  // The group is left out of the text, and the rights FA and FR come back as the numbers 0x1f01ff
  // and 0x120089. The service SID has no short name and stays written in full.
  EXPECT_EQ(owner_and_dacl_sddl(security.value()),
            "O:SYD:P(A;OICI;0x1f01ff;;;BA)(D;;0x1;;;WD)(A;OICIIO;0x1f01ff;;;CO)"
            "(A;;0x120089;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)");
}

TEST(TextCase, PathsAreLowerCasedByTheFullCaseMapping) {
  EXPECT_EQ(utf8_lower_lossy("C:\\Program Files\\QUORVAN"), "c:\\program files\\quorvan");
  // Two-byte letters outside ASCII change case too: C3 89 becomes C3 A9, and CE A3 becomes CF 83.
  EXPECT_EQ(utf8_lower_lossy("\xC3\x89T\xC3\x89 \xCE\xA3\xD0\x96"),
            "\xC3\xA9t\xC3\xA9 \xCF\x83\xD0\xB6");  // ÉTÉ ΣЖ
  // The byte FF cannot occur in UTF-8 and is replaced by the three bytes of U+FFFD, so the result
  // can be longer than the input.
  EXPECT_EQ(utf8_lower_lossy("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvan::platform
