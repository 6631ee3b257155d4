// Folders opened by their Windows path under an access policy: the path's form, links on the way,
// the volume's kind, the owner and access list of the folder and of every folder on its way,
// judged at the open and again at every revalidation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/security/caller_identity.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/files/volumes.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

using Kind = FileError::Kind;

// P, which keeps inherited entries out, is what the strict judgement asks for: the "Inherited"
// folder lacks it and is refused unless the open is relaxed.
constexpr const char* kProtected = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// What a volume root lets users do: create entries, nothing more.
constexpr const char* kVolumeRoot = "O:SYG:SYD:(A;OICI;FA;;;SY)(A;;0x12019f;;;BU)";

// Lays out a small machine: its root plays drive C, and the other drives lie under "volumes" by
// their letter. Apart from "Inherited" and "UserOwned" the folders carry acceptable lists, so the
// cases that use them fail on the path or the volume.
class ProtectedPaths : public ::testing::Test {
 protected:
  void folder(const std::filesystem::path& path, const char* sddl) {
    std::filesystem::create_directories(path);
    describe(path, sddl);
  }
  // O_DIRECTORY limits this to folders, so tests that need a file's descriptor set it themselves.
  // It is opened by the host path, outside the code under test.
  static void describe(const std::filesystem::path& path, const char* sddl) {
    FileHandle handle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle.valid()) << path;
    auto descriptor = object_security_from_sddl(sddl, 1);
    ASSERT_TRUE(descriptor.ok()) << sddl;
    ASSERT_EQ(set_file_security(handle, *descriptor), 0u);
  }
  void SetUp() override {
    describe(machine_.root(), kVolumeRoot);
    folder(machine_.root() / "Data", kProtected);
    folder(machine_.root() / "Data" / "Sub", kProtected);
    folder(machine_.root() / "Inherited", "O:SYD:(A;OICI;FA;;;SY)");
    // The list is protected and grants access to SYSTEM alone, so the owner, the users group, is
    // the only thing wrong.
    folder(machine_.root() / "UserOwned", "O:BUD:P(A;OICI;FA;;;SY)");
    // Points at a folder that opens without trouble under its own name; what gets the path refused
    // is the link.
    std::filesystem::create_directory_symlink(machine_.root() / "Data", machine_.root() / "Link");
    for (char drive : {'D', 'E'}) {
      const auto root = machine_.root() / "volumes" / std::string(1, drive);
      folder(root, kVolumeRoot);
      folder(root / "Data", kProtected);
    }
    // D has an accepted file system name, so its refusal rests on the second fact alone, while E
    // differs in both. F is left out altogether and fails as a path that cannot be opened.
    ASSERT_TRUE(set_volume_facts(machine_.root(), 'D', {"NTFS", true}).ok());
    ASSERT_TRUE(set_volume_facts(machine_.root(), 'E', {"FAT32", false}).ok());
  }
  static DirectoryAclPolicy system_policy() { return *new_system_directory_acl_policy(); }
  test::TemporaryMachine machine_;
};

TEST_F(ProtectedPaths, APathOpensOnlyInItsOneFormOnALocalNtfsVolume) {
  struct Case {
    const char* path;
    bool relaxed;
    std::optional<Kind> refused;
  };
  // A trailing backslash, a small drive letter and a "." part are accepted. A ".." part is refused
  // even where it leads back to the same folder, and so are a trailing dot or space, a stream
  // name, a path relative to the drive and a network path.
  const Case cases[] = {
      {"C:\\", false, Kind::Untrusted},
      {"C:\\Data", false, std::nullopt},
      {"c:\\Data\\", false, std::nullopt},
      {"C:\\Data", true, std::nullopt},
      {"C:\\Data\\.\\Sub", false, std::nullopt},
      {"C:\\Data\\..\\Data", false, Kind::Untrusted},
      {"C:\\Data:stream", false, Kind::Untrusted},
      {"C:Data\\Sub", false, Kind::Untrusted},
      {"\\\\server\\share\\Data", false, Kind::Untrusted},
      {"C:\\Data.", false, Kind::Untrusted},
      {"C:\\Data \\Sub", false, Kind::Untrusted},
      {"C:\\Da|ta", false, Kind::Untrusted},
      {"C:\\Link", false, Kind::Untrusted},
      {"C:\\Link\\Sub", true, Kind::Untrusted},
      {"C:\\Missing", false, Kind::Persistence},
      {"C:\\Inherited", false, Kind::Untrusted},
      // Only observed in relaxed mode: revalidation, which is strict, refuses it.
      {"C:\\Inherited", true, std::nullopt},
      {"C:\\UserOwned", true, Kind::Untrusted},
      {"D:\\Data", false, Kind::UnsupportedWindows},
      {"E:\\Data", false, Kind::UnsupportedWindows},
      {"F:\\Data", false, Kind::Persistence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = ProtectedDirectory::open_local_ntfs_path(c.path, system_policy(), c.relaxed);
    ASSERT_EQ(opened.ok(), !c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(opened.error().kind(), *c.refused);
    } else {
      EXPECT_EQ(opened->revalidate().ok(), std::string(c.path) != "C:\\Inherited");
      EXPECT_NE(opened->policy(), nullptr);
    }
  }
  // A name of 256 UTF-16 units is refused before anything is opened.
  const std::string long_name = "C:\\" + std::string(256, 'a');
  // Nothing of this name exists. Untrusted, and not the Persistence that "C:\Missing" gives, shows
  // that the length was judged first.
  auto too_long = ProtectedDirectory::open_local_ntfs_path(long_name, system_policy(), false);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), Kind::Untrusted);
}

// A folder of an ordinary account is that account's, whatever descriptor text it carries (its
// owner may write the text): it reads back owned by the account, so neither the policy nor a
// protected open takes it for the system's. The superuser's folder with the same text opens.
TEST_F(ProtectedPaths, AnOrdinaryAccountsFolderIsItsOwnWhateverItsDescriptorSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  constexpr uid_t kAccount = 65534;
  folder(machine_.root() / "Squat", kProtected);
  // Changes only the host's owner; the stored text goes on naming SYSTEM.
  ASSERT_EQ(::chown((machine_.root() / "Squat").c_str(), kAccount, kAccount), 0);
  FileHandle handle(::open((machine_.root() / "Squat").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid());
  auto read = query_file_security(handle);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->owner.has_value());
  EXPECT_EQ(*read->owner, account_sid_for_uid(kAccount));
  // Relaxed mode forgives a list that is not protected, but not a wrong owner, so both modes must
  // refuse.
  for (bool relaxed : {false, true}) {
    SCOPED_TRACE(relaxed);
    auto judged = evaluate_descriptor_against_acl_policy(system_policy(), *read, relaxed);
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error().kind(), Kind::Untrusted);
    auto opened = ProtectedDirectory::open_local_ntfs_path("C:\\Squat", system_policy(), relaxed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), Kind::Untrusted);
  }
  // Only the owner goes back, with the descriptor untouched, so the open that follows shows that
  // the account was the sole ground for refusal.
  ASSERT_EQ(::chown((machine_.root() / "Squat").c_str(), 0, 0), 0);
  EXPECT_TRUE(ProtectedDirectory::open_local_ntfs_path("C:\\Squat", system_policy(), false).ok());
}

// Works on one opened folder throughout. After each change to a list the good one is restored and
// revalidated, so the next failure has a single cause and an earlier one leaves no trace in the
// object.
TEST_F(ProtectedPaths, RevalidationJudgesTheFolderAndEveryFolderOnItsWay) {
  auto opened = ProtectedDirectory::open_local_ntfs_path("C:\\Data\\Sub", system_policy(), false);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->revalidate().ok());

  // The volume root lets users delete children: an ancestor no longer to be trusted.
  describe(machine_.root(), "O:SYG:SYD:(A;OICI;FA;;;SY)(A;;0x1201df;;;BU)");
  auto ancestor = opened->revalidate();
  ASSERT_FALSE(ancestor.ok());
  EXPECT_EQ(ancestor.error(), FileError::Untrusted);
  describe(machine_.root(), kVolumeRoot);
  ASSERT_TRUE(opened->revalidate().ok());

  // The folder itself loses its protected list.
  describe(machine_.root() / "Data" / "Sub", "O:SYD:(A;OICI;FA;;;SY)");
  auto leaf = opened->revalidate();
  ASSERT_FALSE(leaf.ok());
  EXPECT_EQ(leaf.error(), FileError::Untrusted);
  describe(machine_.root() / "Data" / "Sub", kProtected);
  ASSERT_TRUE(opened->revalidate().ok());

  // Another folder put at the same path, with every list correct.
  std::filesystem::rename(machine_.root() / "Data" / "Sub", machine_.root() / "Data" / "Old");
  folder(machine_.root() / "Data" / "Sub", kProtected);
  auto replaced = opened->revalidate();
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), FileError::Binding);
}

TEST_F(ProtectedPaths, ThePolicyHalfOfARevalidationNamesTheFoldersParent) {
  auto opened = ProtectedDirectory::open_local_ntfs_path("C:\\Data\\Sub", system_policy(), false);
  ASSERT_TRUE(opened.ok());
  // A folder's identity is its device and inode number; taking them from stat gives an expected
  // value that does not come from the code under test.
  struct stat data {};
  ASSERT_EQ(::stat((machine_.root() / "Data").c_str(), &data), 0);
  auto parent = revalidate_protected_directory(*opened);
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(*parent, (FileIdentity{static_cast<std::uint64_t>(data.st_dev),
                                   static_cast<std::uint64_t>(data.st_ino)}));
  EXPECT_NE(*parent, opened->identity());
  // Spoils the parent's owner alone. The opened folder "Sub" keeps its good list, so the refusal
  // comes from the way to it.
  describe(machine_.root() / "Data", "O:BUD:P(A;OICI;FA;;;SY)");
  auto ancestor = revalidate_protected_directory(*opened);
  ASSERT_FALSE(ancestor.ok());
  EXPECT_EQ(ancestor.error(), FileError::Untrusted);
  // A folder opened without a policy has none to be judged by.
  auto plain = ProtectedDirectory::open(machine_.root() / "Data");
  ASSERT_TRUE(plain.ok());
  auto refused = revalidate_protected_directory(*plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Untrusted);
}

TEST_F(ProtectedPaths, ADeleteRemovesOnlyAChildThatPassesThePolicy) {
  const auto dir = machine_.root() / "Data";
  // The fixture's describe() opens folders only, so files get their descriptor here. The file is
  // closed after writing and opened again for reading.
  auto file = [&](const char* name, const char* sddl) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    FileHandle handle(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(set_file_security(handle, *object_security_from_sddl(sddl, 1)), 0u);
  };
  file("good", "O:SYD:P(A;;FA;;;SY)");
  file("user-owned", "O:BUD:P(A;;FA;;;SY)");
  file("users-write", "O:SYD:P(A;;FA;;;SY)(A;;0x120116;;;BU)");
  folder(dir / "folder", kProtected);
  std::filesystem::create_symlink(dir / "good", dir / "link");
  auto opened = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(opened.ok());
  struct Case {
    const char* name;
    bool is_directory;
    std::optional<Kind> refused;
  };
  // The order matters, since all cases work on the same entries. "good" and "folder" are first
  // asked for as the wrong type, which must leave them in place, and are removed by the last two
  // cases. Deleting "absent" counts as success.
  const Case cases[] = {
      {"absent", false, std::nullopt},         {"user-owned", false, Kind::Untrusted},
      {"users-write", false, Kind::Untrusted}, {"link", false, Kind::Untrusted},
      {"folder", false, Kind::Untrusted},      {"good", true, Kind::Untrusted},
      {"a:b", false, Kind::Untrusted},         {"..", true, Kind::Untrusted},
      {"good", false, std::nullopt},           {"folder", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the entry itself. Following "link" would report on "good" and would
    // miss the removal of the link.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(dir / c.name));
    auto deleted = delete_protected_child_acl_checked(*opened, c.name, c.is_directory);
    ASSERT_EQ(deleted.ok(), !c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(deleted.error().kind(), *c.refused);
      // Compared with the state before the call and not with true, because "a:b" never existed.
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)), existed);
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)));
    }
  }
  // A folder opened without a policy has nothing to judge a child by.
  auto plain = ProtectedDirectory::open(dir);
  ASSERT_TRUE(plain.ok());
  auto refused = delete_protected_child_acl_checked(*plain, "user-owned", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Untrusted);
}

// Covers the two forms that delete without judging the child's own list: the plain one, and the
// one that calls back before the removal so that the caller can decide.
TEST_F(ProtectedPaths, ADeleteTakesTheChildByAnUnsharedOpenAndRemovesOnlyWhatWasChecked) {
  const auto dir = machine_.root() / "Data";
  auto put = [&](const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  };
  for (const char* name : {"held", "swapped", "Mixed", "refused"}) put(dir / name);
  folder(dir / "full", kProtected);
  put(dir / "full" / "inside");
  auto opened = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(opened.ok());
  const auto exists = [&](const char* name) {
    return std::filesystem::exists(std::filesystem::symlink_status(dir / name));
  };

  // Another open that shares only reading keeps the file from its deletion.
  {
    // The parent and the reader live only inside these braces. Once they are gone the same
    // deletion succeeds, so the reader was all that stood in its way.
    FileHandle parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto reader = open_child_at(parent, "held", false, ChildDisposition::open, system_policy(),
                                true, file_share::kRead);
    ASSERT_TRUE(reader.ok() && reader->has_value());
    auto busy = delete_protected_child(*opened, "held", false);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), FileError::PendingOperation);
    EXPECT_TRUE(exists("held"));
  }
  ASSERT_TRUE(delete_protected_child(*opened, "held", false).ok());
  EXPECT_FALSE(exists("held"));

  // The name comes to name another file between the check and the removal: both stay.
  auto swapped = delete_protected_child_checked(
      *opened, "swapped", false,
      [&](const ProtectedDirectory&, const FileHandle&) -> base::Result<void, FileError> {
        std::filesystem::rename(dir / "swapped", dir / "aside");
        put(dir / "swapped");
        return {};
      });
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), FileError::Binding);
  // Removing by name alone would have deleted the newcomer, a file that nobody checked.
  EXPECT_TRUE(exists("swapped") && exists("aside"));

  // The caller's check decides before anything is removed.
  auto refused = delete_protected_child_checked(
      *opened, "refused", false,
      [](const ProtectedDirectory&, const FileHandle&) -> base::Result<void, FileError> {
        return base::fail(FileError::Evidence);
      });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Evidence);
  EXPECT_TRUE(exists("refused"));

  // A folder that is not empty cannot be removed; a name is looked up ignoring case.
  auto full = delete_protected_child(*opened, "full", true);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), FileError::PendingOperation);
  EXPECT_TRUE(exists("full"));
  ASSERT_TRUE(delete_protected_child(*opened, "mixed", false).ok());
  EXPECT_FALSE(exists("Mixed"));
}

TEST_F(ProtectedPaths, FilesOfAPolicedFolderCarryAndPassItsPolicy) {
  auto opened = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(opened.ok());
  // No policy is passed: the file takes the one that the folder was opened with, as the descriptor
  // read back below confirms.
  auto made = opened->create_file("made");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made->overwrite("contents").ok());
  auto descriptor = query_file_security(made->handle());
  ASSERT_TRUE(descriptor.ok());
  EXPECT_EQ(*descriptor, system_policy().descriptor);
  // The 64 is an upper bound and not an expected size; the file holds the 8 bytes of "contents".
  auto read = opened->read_file("made", 64);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), "contents");

  // The same file given to the users is no longer to be trusted.
  ASSERT_EQ(set_file_security(made->handle(),
                              *object_security_from_sddl("O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)", 1)),
            0u);
  // made has been open since before the successful read above, so it is not what blocks these
  // opens. The new list refuses them, whether they want to write or not.
  for (bool writable : {false, true}) {
    auto refused = opened->open_file("made", writable);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileError::Untrusted);
  }
  auto unread = opened->read_file("made", 64);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error(), FileError::Untrusted);
}

TEST_F(ProtectedPaths, AnObjectsIdentityIsTakenOnlyWhenItIsWhatItMustBe) {
  const auto dir = machine_.root() / "Data";
  {
    FILE* f = std::fopen((dir / "one").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // Opened while the file has its one name and kept to the end. The handle keeps the file alive as
  // its link count goes from 1 to 2 and then to 0, and each query reads the count of that moment.
  FileHandle file(::open((dir / "one").c_str(), O_RDONLY | O_CLOEXEC));
  FileHandle folder_handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(query_checked_file_identity(file, false).ok());
  EXPECT_TRUE(query_checked_file_identity(folder_handle, true).ok());
  // Each object is asked for as the other type: a wrong type is an error and not just another
  // identity.
  EXPECT_FALSE(query_checked_file_identity(file, true).ok());
  EXPECT_FALSE(query_checked_file_identity(folder_handle, false).ok());
  // A second name makes it a hard-linked file.
  ASSERT_EQ(::link((dir / "one").c_str(), (dir / "two").c_str()), 0);
  auto linked = query_checked_file_identity(file, false);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), FileError::Untrusted);
  // With every name gone it is pending deletion.
  ASSERT_EQ(::unlink((dir / "one").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "two").c_str()), 0);
  EXPECT_FALSE(query_checked_file_identity(file, false).ok());
}

}  // namespace
}  // namespace quorvan::platform

namespace quorvan::platform {
namespace {

TEST(ProtectedMove, ARenameOntoATakenNameReportsTheCollisionStatus) {
  test::TemporaryMachine machine;
  std::filesystem::create_directories(machine.root() / "from");
  std::filesystem::create_directories(machine.root() / "to");
  for (auto path : {machine.root() / "from" / "child", machine.root() / "to" / "taken"}) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // Opened without a policy, so the two folders need no descriptors in this test.
  auto from = ProtectedDirectory::open(machine.root() / "from");
  auto to = ProtectedDirectory::open(machine.root() / "to");
  ASSERT_TRUE(from.ok() && to.ok());
  auto child = from->open_file("child", false);
  ASSERT_TRUE(child.ok());
  // A taken name is no error of the call: the result is ok and carries the collision status. The
  // child has to stay in its place, since the next move starts from the same name and identity.
  auto taken = from->move_child("child", child->identity(), *to, "taken");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, 0xC0000035u);
  auto moved = from->move_child("child", child->identity(), *to, "free");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 0u);
  EXPECT_TRUE(std::filesystem::exists(machine.root() / "to" / "free"));
  // The two other errno values are mapped directly, without a move: a name that does not exist,
  // and a rename across file systems, which the host cannot do.
  EXPECT_EQ(nt_status_of_rename(ENOENT), 0xC0000034u);
  EXPECT_EQ(nt_status_of_rename(EXDEV), 0xC00000D4u);
}

}  // namespace
}  // namespace quorvan::platform
