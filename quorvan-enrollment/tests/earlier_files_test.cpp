// Earlier editions' folders: inventoried within their limits without following a link, trusted
// only when every object is plain and guarded as the earlier setup left it, and deleted by handle
// deepest first, never when anything in them is not their own.
#include "quorvan_enrollment/installer/earlier_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/security/caller_identity.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

// The content matters to none of these tests, hence the default; parent folders are created on the
// way.
void write(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Gives the object a descriptor from its text.
void set_descriptor(const fs::path& path, std::string_view sddl) {
  // The object is opened without following a link, so the descriptor lands on the named object
  // itself. Every step is asserted with its path or text, because a descriptor that was not
  // applied would otherwise show up later as a puzzling trust result.
  auto handle = platform::open_object_no_follow(path, 0x20080, 7);
  ASSERT_TRUE(handle.ok()) << path;
  auto security = platform::object_security_from_sddl(sddl, 1);
  ASSERT_TRUE(security.ok()) << sddl;
  ASSERT_EQ(platform::set_file_security(handle.value(), security.value()), 0u);
}

class EarlierFiles : public ::testing::Test {
 protected:
  // The install folder exists, empty, before each test; the data folder does not, and tests that
  // need it create it by writing into it.
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    fs::create_directories(folder());
  }
  fs::path folder() const { return machine_.root() / "Program Files" / "Quorvan v1 Dev"; }
  fs::path data() const { return machine_.root() / "ProgramData" / "Quorvan"; }

  test::TemporaryMachine machine_;
};

TEST_F(EarlierFiles, AnInventoryListsLowerCasedRelativeEntriesWithFoldersMarked) {
  write(folder() / "Bin" / "Tool.EXE");
  write(folder() / "quorvan.exe");
  auto inventory = inventory_earlier_tree(folder());
  ASSERT_TRUE(inventory.ok()) << inventory.error().debug();
  ASSERT_TRUE(inventory.value());
  EXPECT_TRUE(inventory.value()->trusted);
  // A folder ends in a backslash and stands before its contents; the names on disk have capitals,
  // the entries do not.
  EXPECT_EQ(inventory.value()->entries,
            (std::vector<std::string>{"bin\\", "bin\\tool.exe", "quorvan.exe"}));
  // A folder that does not exist gives success without a value. Callers therefore have two things
  // to check: whether the call succeeded, and whether there was a folder at all.
  auto missing = inventory_earlier_tree(machine_.root() / "Program Files" / "Quorvan");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
}

TEST_F(EarlierFiles, TheEntryLimitCountsEveryEntry) {
  // 4,096 files directly in the folder fill the limit exactly, so the folder itself is not
  // counted.
  for (int i = 0; i < 4096; ++i) write(folder() / ("f" + std::to_string(i)));
  auto full = inventory_earlier_tree(folder());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value()->entries.size(), 4096u);
  write(folder() / "one-more");
  // One entry more fails the whole inventory with Evidence instead of returning a shortened list
  // that could pass for complete.
  auto over = inventory_earlier_tree(folder());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), MigrationError::Evidence);
}

TEST_F(EarlierFiles, AFolderEightLevelsDownIsListedButNotEntered) {
  fs::path deep = folder();
  std::string relative;
  // After the loop `deep` is the eighth nested folder and `relative` is "d\" eight times, 16
  // characters long.
  for (int level = 1; level <= 8; ++level) {
    deep /= "d";
    relative += "d\\";
  }
  write(deep / "hidden.txt");
  // Seven levels down its contents are still listed.
  write(deep.parent_path() / "seen.txt");
  auto inventory = inventory_earlier_tree(folder());
  ASSERT_TRUE(inventory.ok());
  const auto& entries = inventory.value()->entries;
  // Part of the tree was not looked at, so the folder cannot count as trusted, whatever the listed
  // part holds.
  EXPECT_FALSE(inventory.value()->trusted);
  // Dropping the last two characters removes one "d\": 14 characters remain, the path of the
  // seventh folder.
  const std::string seventh = relative.substr(0, relative.size() - 2);
  EXPECT_NE(std::find(entries.begin(), entries.end(), seventh + "seen.txt"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), relative), entries.end());
  // The marker cannot be mistaken for a real entry, since Windows file names may not contain angle
  // brackets.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "<too deep>"), entries.end());
  EXPECT_EQ(std::find(entries.begin(), entries.end(), relative + "hidden.txt"), entries.end());
}

TEST_F(EarlierFiles, WhatIsNotPlainOrNotGuardedMakesTheFolderUntrustedAndUndeletable) {
  // Each case spoils a fresh folder in one way. The last gives the folder itself to the Users
  // group as owner, though its access list names SYSTEM alone.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"a link inside", [](const fs::path& f) { fs::create_directory_symlink("/tmp", f / "j"); }},
      {"a second hard link",
       [](const fs::path& f) {
         // The second name lies outside the folder, so walking the tree never meets it; it has to
         // be noticed on the file itself.
         write(f / "quorvan.exe");
         fs::create_hard_link(f / "quorvan.exe", f.parent_path() / "other.exe");
       }},
      {"a file anyone may change",
       [](const fs::path& f) {
         write(f / "quorvan.exe");
         // SYSTEM owns the file, as it may, but the Users group has full access as well, and that
         // alone has to spoil the folder.
         set_descriptor(f / "quorvan.exe", "O:SYD:(A;;FA;;;SY)(A;;FA;;;BU)");
       }},
      {"a foreign owner", [](const fs::path& f) { set_descriptor(f, "O:BUD:(A;;FA;;;SY)"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Removes the link of the first case without touching what it points to.
    fs::remove_all(folder());
    // The extra hard link sits beside the folder, out of remove_all's reach. Removing a name that
    // does not exist is no error, so the other cases pass through here unharmed.
    fs::remove(folder().parent_path() / "other.exe");
    fs::create_directories(folder());
    make(folder());
    auto inventory = inventory_earlier_tree(folder());
    ASSERT_TRUE(inventory.ok());
    EXPECT_FALSE(inventory.value()->trusted);
    // Deletion judges the folder for itself and must refuse before removing it, so the folder
    // still exists afterwards.
    auto deleted = delete_earlier_install_folder(folder());
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), MigrationError::Untrusted);
    EXPECT_TRUE(fs::exists(folder()));
  }
  // A folder that is itself a link is one "<link>" entry and never followed.
  fs::remove_all(folder());
  fs::create_directory_symlink(data().parent_path(), folder());
  auto linked = inventory_earlier_tree(folder());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked.value()->entries, (std::vector<std::string>{"<link>"}));
  EXPECT_FALSE(linked.value()->trusted);
}

TEST_F(EarlierFiles, ATreeIsDeletedDeepestFirstFilesBeforeFolders) {
  EXPECT_EQ(earlier_deletion_order({"a\\", "a\\b\\", "a\\b\\c.txt", "a\\x.txt", "top.txt"}),
            (std::vector<std::string>{"a\\b\\c.txt", "a\\b\\", "a\\x.txt", "a\\", "top.txt"}));
  write(folder() / "A" / "B" / "c.txt");
  write(folder() / "A" / "x.txt");
  write(folder() / "top.txt");
  ASSERT_TRUE(delete_earlier_tree(folder()).ok());
  EXPECT_FALSE(fs::exists(folder()));
  // Gone is done.
  EXPECT_TRUE(delete_earlier_tree(folder()).ok());
}

TEST_F(EarlierFiles, AProgramFolderWithAForeignFileIsKept) {
  // The first two files are accepted as the program's own; notes.txt is the one that is not.
  write(folder() / "quorvan.exe");
  write(folder() / "unins000.dat");
  write(folder() / "notes.txt");
  auto refused = delete_earlier_install_folder(folder());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
  // The refusal comes before the first deletion: one foreign file keeps the program's own files in
  // place too.
  EXPECT_TRUE(fs::exists(folder() / "quorvan.exe"));
  fs::remove(folder() / "notes.txt");
  ASSERT_TRUE(delete_earlier_install_folder(folder()).ok());
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(EarlierFiles, AnObjectHeldWithoutDeleteSharingIsReportedByItsOpen) {
  write(folder() / "quorvan.exe");
  // The holder shares reading and nothing else, and stays open until the test ends, so the
  // deletion's own open has to fail.
  auto holder = platform::open_object_no_follow(folder() / "quorvan.exe", 0x1,
                                                platform::file_share::kRead);
  ASSERT_TRUE(holder.ok());
  auto deleted = delete_earlier_path(folder() / "quorvan.exe", false, EarlierChecks::Full);
  ASSERT_FALSE(deleted.ok());
  // The error names the open and carries its code 32, which tells this failure apart from one
  // while setting the disposition.
  EXPECT_EQ(deleted.error(), MigrationError::native("CreateFileW.earlier_delete", 32));
  EXPECT_TRUE(fs::exists(folder() / "quorvan.exe"));
}

TEST_F(EarlierFiles, TheClassicDispositionStandsInForARefusedExtendedOne) {
  write(folder() / "quorvan.exe");
  // The extended disposition is made to fail with 87; the deletion must then fall back to the
  // classic one and still succeed.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "FileDispositionInfoEx", 87).ok());
  ASSERT_TRUE(delete_earlier_path(folder() / "quorvan.exe", false, EarlierChecks::Full).ok());
  EXPECT_FALSE(fs::exists(folder() / "quorvan.exe"));
  write(folder() / "quorvan.exe");
  // Now the classic disposition fails as well. Nothing is left to fall back to, so its own code,
  // 5, is reported and the file stays.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "FileDispositionInfo", 5).ok());
  auto refused = delete_earlier_path(folder() / "quorvan.exe", false, EarlierChecks::Full);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            MigrationError::native("SetFileInformationByHandle.earlier_delete", 5));
  EXPECT_TRUE(fs::exists(folder() / "quorvan.exe"));
}

TEST_F(EarlierFiles, ADataFolderIsEmptiedOnlyWhenItHoldsTheEarlierLogsAlone) {
  write(data() / "Kestrin.log");
  write(data() / "aws-ip-ranges.json");
  // An empty subfolder is enough to refuse the whole data folder, and the logs beside it must then
  // survive.
  fs::create_directories(data() / "Installer-Gen2");
  auto listed = list_data_folder(data());
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(listed.value());
  EXPECT_FALSE(listed.value()->is_protected);
  EXPECT_TRUE(listed.value()->owner_trusted);
  // Lower-cased, in name order, with the backslash marking the folder, the same form the inventory
  // uses.
  EXPECT_EQ(listed.value()->names,
            (std::vector<std::string>{"aws-ip-ranges.json", "installer-gen2\\", "kestrin.log"}));
  auto refused = delete_data_artifacts(data());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
  EXPECT_TRUE(fs::exists(data() / "Kestrin.log"));
  fs::remove(data() / "Installer-Gen2");
  // With the subfolder gone the two remaining files are both accepted, and the data folder is
  // removed along with them.
  ASSERT_TRUE(delete_data_artifacts(data()).ok());
  EXPECT_FALSE(fs::exists(data()));
  auto gone = list_data_folder(data());
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone.value());
}

TEST_F(EarlierFiles, AGuardedDataFolderIsProtectedAndNotListed) {
  write(data() / "kestrin.log");
  // The owner is the Administrators group and the P makes the access list refuse inheritance from
  // above. SYSTEM and Administrators get full access, two service accounts read and execute, and
  // all four entries pass on to files and folders inside.
  set_descriptor(data(),
                 "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                 "(A;OICI;GRGX;;;S-1-5-80-806082652-2373865737-3101996348-625322843-836475946)"
                 "(A;OICI;GRGX;;;S-1-5-80-3694686542-856931944-2052110247-1122865620-1261990632)");
  auto listed = list_data_folder(data());
  ASSERT_TRUE(listed.ok());
  // is_protected has to be read before names: the list is empty although kestrin.log is there, so
  // here an empty list does not mean an empty folder.
  EXPECT_TRUE(listed.value()->is_protected);
  EXPECT_TRUE(listed.value()->names.empty());
  // The log alone would be accepted in an unguarded folder; the guard on the folder is what causes
  // the refusal.
  auto refused = delete_data_artifacts(data());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
