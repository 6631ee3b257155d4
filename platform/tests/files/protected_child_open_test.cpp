// Children opened relative to a held folder: the open's mode and name rules, its dispositions,
// lookups that ignore case, share modes between opens, and the folders derived from a held one
// (subfolders, service folders, the configuration folder and a driver package's folder).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/win32_error.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

using Kind = FileError::Kind;
using D = ChildDisposition;

// SYSTEM owns the object, P keeps inherited entries out, and SYSTEM and the administrators get
// full access that files (OI) and folders (CI) below inherit.
constexpr const char* kProtected = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Unlike kProtected this list is not protected and also grants something to ordinary users. The
// policy accepts it on an ancestor, which is where the tests put it.
constexpr const char* kVolumeRoot = "O:SYG:SYD:(A;OICI;FA;;;SY)(A;;0x12019f;;;BU)";

// Stores the descriptor through an open handle, so the object must exist already. A failed ASSERT
// returns only from this function: the test is marked as failed, but its caller goes on.
void describe(const std::filesystem::path& path, const char* sddl) {
  FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid()) << path;
  auto descriptor = object_security_from_sddl(sddl, 1);
  ASSERT_TRUE(descriptor.ok()) << sddl;
  ASSERT_EQ(set_file_security(handle, *descriptor), 0u);
}

// Missing parents are created too, but only the last folder gets the descriptor. Where ancestors
// are judged, callers go from the top down, one call for each folder.
void folder(const std::filesystem::path& path, const char* sddl) {
  std::filesystem::create_directories(path);
  describe(path, sddl);
}

// Creates the file empty, or empties an existing one, and closes it before the descriptor is set.
void file(const std::filesystem::path& path, const char* sddl) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fclose(f);
  describe(path, sddl);
}

// O_DIRECTORY makes the open fail on anything but a folder; the failure shows as an invalid handle
// and not as a failed assertion.
FileHandle open_folder(const std::filesystem::path& path) {
  return FileHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Builds one Data folder whose entries differ in a single respect each, so that a refusal has one
// cause. The temporary machine's root plays drive C, which is why "C:\Data" and data() lead to the
// same folder.
class ChildOpens : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is on the way to every folder opened by its Windows path, and folders on the way
    // are judged too, so it needs an acceptable list first.
    describe(machine_.root(), kVolumeRoot);
    folder(data(), kProtected);
    file(data() / "plain", "O:SYD:P(A;;FA;;;SY)");
    file(data() / "linked", "O:SYD:P(A;;FA;;;SY)");
    // The second name raises the link count of "linked" to two. Its descriptor is as good as that
    // of "plain", so the link is the only ground for refusing it.
    ASSERT_EQ(::link((data() / "linked").c_str(), (data() / "second").c_str()), 0);
    file(data() / "offline", "O:SYD:P(A;;FA;;;SY)");
    FileHandle offline(::open((data() / "offline").c_str(), O_RDONLY | O_CLOEXEC));
    // The descriptor alone would pass, so the refusal of this file rests on the attribute.
    ASSERT_EQ(set_kept_file_attributes(offline, kFileAttributeOffline), 0u);
    std::filesystem::create_symlink(data() / "plain", data() / "link");
    // The host's file system tells case apart, so both entries can exist. A lookup of "Twin"
    // equals neither of them exactly and matches both once case is ignored.
    file(data() / "twin", "O:SYD:P(A;;FA;;;SY)");
    file(data() / "TWIN", "O:SYD:P(A;;FA;;;SY)");
    folder(data() / "Sub", kProtected);
  }
  std::filesystem::path data() const { return machine_.root() / "Data"; }
  // Builds a new policy at each call, so a test can change its copy, as the first one does with
  // read_only, without affecting other opens.
  static DirectoryAclPolicy system_policy() { return *new_system_directory_acl_policy(); }
  test::TemporaryMachine machine_;
};

// Runs one table of requests against a single held parent. A refusal is an error, while a missing
// child under a plain open is a success that holds no handle, so the table keeps the two outcomes
// apart.
TEST_F(ChildOpens, AChildOpensOnlyInAnAllowedModeByAWindowsNameAsWhatItMustBe) {
  DirectoryAclPolicy observed = system_policy();
  observed.read_only = true;
  struct Case {
    const char* name;
    bool is_directory;
    D disposition;
    // Selects the policy with read_only set. That is separate from read_only_access, which is what
    // the open itself asks for: a read-only policy with a read-write open is refused.
    bool read_only_policy;
    bool read_only_access;
    // Refused with this, else opened (true) or absent (false).
    std::optional<Kind> refused;
    // Looked at only when nothing is refused; false then stands for the success without a handle,
    // as with "absent".
    bool opened = true;
  };
  const Case cases[] = {
      {"plain", false, D::open, false, true, std::nullopt},
      {"plain", false, D::open, false, false, std::nullopt},
      {"PLAIN", false, D::open, false, true, std::nullopt},
      {"sub", true, D::open, false, false, std::nullopt},
      {"absent", false, D::open, false, false, std::nullopt, false},
      {"plain", false, D::create, false, false, Kind::Persistence},
      {"Plain", false, D::open_if, false, false, std::nullopt},
      // An observed folder is only read.
      {"plain", false, D::open, true, true, std::nullopt},
      {"plain", false, D::open, true, false, Kind::Untrusted},
      {"new", false, D::create, true, false, Kind::Untrusted},
      {"sub", true, D::open_if, true, false, Kind::Untrusted},
      // Read-only access is for existing files.
      {"sub", true, D::open, false, true, Kind::Untrusted},
      {"new", false, D::create, false, true, Kind::Untrusted},
      // Names Windows refuses.
      {"plain.", false, D::open, false, false, Kind::Untrusted},
      {"plain ", false, D::open, false, false, Kind::Untrusted},
      {"pl:ain", false, D::open, false, false, Kind::Untrusted},
      {"..", true, D::open, false, false, Kind::Untrusted},
      {"", false, D::open, false, false, Kind::Untrusted},
      // Objects that are not what they must be.
      {"link", false, D::open, false, true, Kind::Untrusted},
      {"linked", false, D::open, false, true, Kind::Untrusted},
      {"offline", false, D::open, false, true, Kind::Untrusted},
      {"plain", true, D::open, false, false, Kind::Untrusted},
      {"Sub", false, D::open, false, true, Kind::Untrusted},
      // Two entries that differ only in case leave the name ambiguous.
      {"Twin", false, D::open, false, true, Kind::Untrusted},
  };
  FileHandle parent = open_folder(data());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.is_directory ? " folder" : " file"));
    // The open shares reading and writing, and its result is dropped at the end of each turn, so
    // one case cannot cause a sharing refusal in the next.
    auto opened = open_child_at(parent, c.name, c.is_directory, c.disposition,
                                c.read_only_policy ? observed : system_policy(),
                                c.read_only_access, file_share::kRead | file_share::kWrite);
    ASSERT_EQ(opened.ok(), !c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(opened.error().kind(), *c.refused);
    } else {
      EXPECT_EQ(opened->has_value(), c.opened);
    }
  }
  // Two refused cases asked to create "new". The refusal must leave no entry behind, under either
  // the read-only policy or read-only access.
  EXPECT_FALSE(std::filesystem::exists(data() / "new"));
  // One character past the 255 that a name may have. The kind must be Untrusted, as for any bad
  // name, and not the Persistence of an open that was tried and failed.
  auto long_name = open_child_at(parent, std::string(256, 'a'), false, D::create, system_policy(),
                                 false, 0);
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error(), FileError::Untrusted);
}

TEST_F(ChildOpens, WhatAnOpenCreatesCarriesThePolicysDescriptorAndAnExistingOneKeepsItsOwn) {
  FileHandle parent = open_folder(data());
  for (bool is_directory : {false, true}) {
    SCOPED_TRACE(is_directory);
    const char* name = is_directory ? "made-folder" : "made-file";
    // The handle that comes back is the one queried below, so the test sees the descriptor that
    // the new object really carries.
    auto made = open_child_at(parent, name, is_directory, D::create, system_policy(), false, 0);
    ASSERT_TRUE(made.ok() && made->has_value());
    auto descriptor = query_file_security(**made);
    ASSERT_TRUE(descriptor.ok());
    EXPECT_EQ(*descriptor, system_policy().descriptor);
  }
  // Adds read access for users, so the list differs from the policy's own descriptor yet still
  // passes the policy. If open_if put the policy's descriptor on a file it merely found, the last
  // comparison would fail.
  describe(data() / "plain", "O:SYD:P(A;;FA;;;SY)(A;;FR;;;BU)");
  auto kept = open_child_at(parent, "plain", false, D::open_if, system_policy(), false, 0);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  auto descriptor = query_file_security(**kept);
  ASSERT_TRUE(descriptor.ok());
  EXPECT_EQ(*descriptor, *object_security_from_sddl("O:SYD:P(A;;FA;;;SY)(A;;FR;;;BU)", 1));
}

TEST_F(ChildOpens, AnOpenThatTheOpensHeldDoNotShareWithIsASharingViolation) {
  FileHandle parent = open_folder(data());
  // A plain open takes no part in share modes: the unshared open below succeeds although this
  // handle is there. It joins in only when claim_file_share is called for it.
  FileHandle other(::open((data() / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  {
  // Mode 0 shares nothing. The enclosing braces end this hold; without them the readers further
  // down would be refused as well.
  auto held = open_child_at(parent, "plain", false, D::open, system_policy(), false, 0);
  ASSERT_TRUE(held.ok() && held->has_value());
  // The layer below reports the Windows code; the protected open fails as an open.
  auto violation = claim_file_share(other, acl_rights::kFileGenericRead, file_share::kRead);
  ASSERT_FALSE(violation.ok());
  EXPECT_EQ(violation.error(), win32::kSharingViolation);
  // Offering to share both reading and writing does not help, because the earlier holder also has
  // to admit the new open, and it admits nobody.
  auto refused = open_child_at(parent, "plain", false, D::open, system_policy(), true,
                               file_share::kRead | file_share::kWrite);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Persistence);
  }

  // Readers that share reading admit each other and refuse a writer.
  auto reader = open_child_at(parent, "plain", false, D::open, system_policy(), true,
                              file_share::kRead);
  ASSERT_TRUE(reader.ok() && reader->has_value());
  auto second = open_child_at(parent, "plain", false, D::open, system_policy(), true,
                              file_share::kRead);
  ASSERT_TRUE(second.ok() && second->has_value());
  // The writer is willing to share, but the two readers share only reading, so its write access is
  // what gets it refused.
  auto writer = open_child_at(parent, "plain", false, D::open, system_policy(), false,
                              file_share::kRead | file_share::kWrite);
  ASSERT_FALSE(writer.ok());
  // An open that takes no data access is never judged.
  EXPECT_TRUE(claim_file_share(other, 0x120080, 0).ok());
}

// The parent is given up by move, and the subfolder that comes back can be revalidated by itself,
// the parent being part of what it holds. Each further attempt therefore opens a parent of its
// own.
TEST_F(ChildOpens, ASubfolderIsCreatedUnderThePolicyAndJoinsTheHeldChain) {
  auto opened = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(opened.ok());
  auto made = open_or_create_protected_subdirectory(std::move(*opened), "Made");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made->revalidate().ok());
  EXPECT_EQ(made->path(), data() / "Made");
  // Opened by the host path, so the descriptor comes from the folder on disk and not from the
  // object that the call returned.
  FileHandle handle = open_folder(data() / "Made");
  EXPECT_EQ(*query_file_security(handle), system_policy().descriptor);
  // Found again whatever the case, and judged by the policy as it stands.
  auto again = ProtectedDirectory::open_local_ntfs_path("C:\\data\\made", system_policy(), false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->path(), data() / "Made");
  // "Sub" exists already, so the call judges it instead of creating it, and the write access given
  // to users here makes it fail.
  describe(data() / "Sub", "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FW;;;BU)");
  auto parent = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(parent.ok());
  auto refused = open_or_create_protected_subdirectory(std::move(*parent), "Sub");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Untrusted);
}

TEST_F(ChildOpens, AServiceFolderNeverGetsTheRouteWriterFromItsCreation) {
  // The service call takes its parent by move, so each use needs a fresh one.
  auto gen2 = [&] {
    return ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  };
  auto parent = gen2();
  ASSERT_TRUE(parent.ok());
  // Called with true, yet the folder's descriptor must equal that of the configuration policy
  // built with false. The writer shows only in the policy that the returned object carries.
  auto configuration = open_or_create_service_subdirectory(std::move(*parent), "Configuration", true);
  ASSERT_TRUE(configuration.ok());
  auto descriptor = query_file_security(open_folder(data() / "Configuration"));
  ASSERT_TRUE(descriptor.ok());
  EXPECT_EQ(*descriptor, new_configuration_directory_policy(false)->descriptor);
  // It carries the policy with the route writer for the files made in it.
  ASSERT_NE(configuration->policy(), nullptr);
  EXPECT_TRUE(configuration->policy()->writer.has_value());

  // A folder the route and recovery services cannot traverse is refused.
  parent = gen2();
  ASSERT_TRUE(parent.ok());
  // SetUp gave "Sub" a list naming only SYSTEM and the administrators. That satisfies the system
  // policy in other tests, so the refusal comes from the additional demand for the services'
  // access.
  auto refused = open_or_create_service_subdirectory(std::move(*parent), "Sub", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Untrusted);
}

TEST_F(ChildOpens, TheConfigurationFolderMustLetTheServicesReadIt) {
  const auto gen2 = machine_.root() / "ProgramData" / "Quorvan" / "Gen2";
  // Every folder on the way gets an acceptable list, which leaves the missing service entries on
  // the last folder as the only reason for the first refusal.
  folder(machine_.root() / "ProgramData", kVolumeRoot);
  folder(machine_.root() / "ProgramData" / "Quorvan", kProtected);
  folder(gen2, kProtected);
  folder(gen2 / "Configuration", kProtected);
  auto bare = open_gen2_configuration_directory();
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), FileError::Untrusted);
  // Keeps the entries of the protected list and adds generic read and execute for the two
  // services. Nothing else changes between the refusal and the successful open.
  const std::string granted = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;" +
                              std::string(kRouteServiceSid) + ")(A;OICI;GRGX;;;" +
                              std::string(kRecoveryServiceSid) + ")";
  describe(gen2 / "Configuration", granted.c_str());
  auto opened = open_gen2_configuration_directory();
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->revalidate().ok());
}

TEST_F(ChildOpens, ADriverPackageFolderOpensOnlyByItsOneNameInTheDriverStore) {
  const auto repository = machine_.root() / "Windows" / "System32" / "DriverStore" / "FileRepository";
  // Listed from the top down, because folder() would create missing parents without giving them a
  // descriptor.
  for (const auto& part : {machine_.root() / "Windows", machine_.root() / "Windows" / "System32",
                           machine_.root() / "Windows" / "System32" / "DriverStore", repository}) {
    folder(part, kProtected);
  }
  // The name ends in 16 hexadecimal digits. The refused variants below have 15 digits, 17 digits,
  // and 16 characters of which the last, "g", is not a digit.
  const std::string name = "quorvanwfpv1gen2.inf_amd64_0123456789abcdef";
  // Owned by TrustedInstaller with an inherited list, as the driver store keeps its folders.
  folder(repository / name,
         ("O:" + std::string(kTrustedInstallerSid) + "D:(A;OICI;FA;;;SY)").c_str());
  // Its list is acceptable, so the refusal of this path comes from its depth below the package
  // folder.
  folder(repository / name / "nested", kProtected);
  struct Case {
    std::string path;
    bool opens;
  };
  const std::string base = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";
  const Case cases[] = {
      {base + name, true},
      {"c:\\WINDOWS\\system32\\driverstore\\filerepository\\QUORVANWFPV1GEN2.INF_AMD64_0123456789ABCDEF",
       true},
      {base + "quorvanwfpv1gen2.inf_amd64_0123456789abcde", false},
      {base + "quorvanwfpv1gen2.inf_amd64_0123456789abcdef0", false},
      {base + "quorvanwfpv1gen2.inf_amd64_0123456789abcdeg", false},
      {base + "otherdriver.inf_amd64_0123456789abcdef", false},
      {base + name + "\\nested", false},
      {"C:\\Windows\\System32\\" + name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_driver_store_package_directory(c.path);
    ASSERT_EQ(opened.ok(), c.opens);
    if (!c.opens) {
      // Apart from "nested", the refused paths name folders that do not exist. They still fail as
      // Untrusted and not as Persistence, so the path's form is judged before the folder is looked
      // up.
      EXPECT_EQ(opened.error(), FileError::Untrusted);
    }
  }
}

// Both modes leave an existing file the same object, so handles already open on it see the new
// size. A file created here gets no descriptor; callers that need one set it with describe().
void write_bytes(const std::filesystem::path& path, std::size_t size, bool append = false) {
  std::FILE* f = std::fopen(path.c_str(), append ? "a" : "w");
  ASSERT_NE(f, nullptr);
  const std::string bytes(size, 'x');
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The open binds the handle to a name, a size, an access list and a folder. The test then changes
// these one at a time and expects Binding for each change.
TEST_F(ChildOpens, AFileOfExactSizeIsReadOnlyWhileItAndItsFolderAreWhatWereOpened) {
  write_bytes(data() / "plain", 5);
  auto folder_held = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(folder_held.ok());
  const ProtectedDirectory& dir = *folder_held;
  struct Case {
    const char* name;
    std::uint64_t length;
    Kind refused;
  };
  // "plain" holds 5 bytes. Lengths 0 and 536,870,913, one more than 512 MiB, fail as Evidence, so
  // the length's range is checked before it is compared; 4 is in range and fails as Binding.
  // "linked" is empty, but asking for 1 byte gives Untrusted, so the second name counts before the
  // size.
  const Case cases[] = {
      {"plain", 0, Kind::Evidence},   {"plain", 536'870'913, Kind::Evidence},
      {"plain", 4, Kind::Binding},    {"absent", 5, Kind::Persistence},
      {"linked", 1, Kind::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = open_protected_file_exact_size(dir, c.name, c.length);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), c.refused);
  }
  auto file = open_protected_file_exact_size(dir, "plain", 5);
  ASSERT_TRUE(file.ok());
  auto bytes = read_protected_file_contents(*file);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 5u);
  // The held file moved aside and a file of its bytes put under its name; another held file's
  // access list changed in place.
  std::filesystem::rename(data() / "plain", data() / "aside");
  // Same name and same 5 bytes, but a different file: a comparison of name and size would not
  // notice.
  write_bytes(data() / "plain", 5);
  auto replaced = revalidate_protected_file(*file);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), FileError::Binding);
  std::filesystem::remove(data() / "plain");
  std::filesystem::rename(data() / "aside", data() / "plain");
  // With the original back under its name the held file passes again, so a failed revalidation
  // does not spoil the handle.
  EXPECT_TRUE(revalidate_protected_file(*file).ok());
  // The local variable named file hides the function file() here, hence the two separate steps.
  write_bytes(data() / "other", 5);
  describe(data() / "other", "O:SYD:P(A;;FA;;;SY)");
  auto other = open_protected_file_exact_size(dir, "other", 5);
  ASSERT_TRUE(other.ok());
  // Opens the file to everyone while its name, identity and size stay as they were. The change
  // counts as Binding, where an open that meets a bad list gives Untrusted.
  describe(data() / "other", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;WD)");
  auto described = revalidate_protected_file(*other);
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error(), FileError::Binding);
  // The file grows from 5 bytes to 6 behind the held handle, which was opened for exactly 5.
  write_bytes(data() / "plain", 1, true);
  auto grown = read_protected_file_contents(*file);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), FileError::Binding);

  // Another folder at the same path, every list correct.
  std::filesystem::rename(data(), machine_.root() / "Old");
  folder(data(), kProtected);
  auto moved = revalidate_protected_file(*file);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), FileError::Binding);
}

TEST_F(ChildOpens, AReadHasItsBoundsAndAStoreFileItsOwn) {
  // 8 x 1,048,576 bytes, which is 8 MiB. The bound is inclusive: a file of exactly this size is
  // read whole, and one more byte is refused.
  constexpr std::size_t kLimit = 8'388'608;
  write_bytes(data() / "plain", kLimit);
  auto dir = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(dir.ok());
  // Both limits are refused for their own value; the file itself would fit within the larger one.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{kLimit + 1}}) {
    auto refused = read_protected_file(*dir, "plain", limit, file_share::kRead, system_policy());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileError::Evidence);
  }
  auto whole = read_protected_file(*dir, "plain", kLimit, file_share::kRead, system_policy());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->bytes.size(), kLimit);
  // Uses the handle that the read above already went through, and must still return all 8,388,608
  // bytes.
  auto store = read_handle_to_end_capped(whole->file.handle());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->size(), kLimit);

  // whole is still held and shares only reading, but a plain fopen takes no part in share modes,
  // so the append goes through.
  write_bytes(data() / "plain", 1, true);
  auto over = read_protected_file(*dir, "plain", kLimit, file_share::kRead, system_policy());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), FileError::Evidence);
  // The same 8,388,609 bytes fail as Journal here and as Evidence above, which lets a caller tell
  // the two bounds apart.
  auto over_store = read_handle_to_end_capped(whole->file.handle());
  ASSERT_FALSE(over_store.ok());
  EXPECT_EQ(over_store.error().kind(), Kind::Journal);
}

TEST_F(ChildOpens, ReadWriteChildrenAreHeldWithoutSharing) {
  auto dir = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(dir.ok());
  auto absent = open_protected_child_if_present(*dir, "absent");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  // Without leave to create, a missing child is an error here, whereas the call above reports it
  // as a success with no value.
  auto missing = open_protected_child_file(*dir, "absent", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), FileError::Persistence);
  auto made = open_protected_child_file(*dir, "made", true);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*query_file_security(made->handle()), system_policy().descriptor);
  // Held without sharing: neither a reader nor a second creation gets it.
  auto reader = read_protected_file(*dir, "made", 16, file_share::kRead | file_share::kWrite,
                                    system_policy());
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error(), FileError::Persistence);
  auto again = open_protected_child_file(*dir, "made", true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), FileError::Persistence);
  // A file the users may write is refused.
  auto users = open_protected_child_if_present(*dir, "plain");
  ASSERT_TRUE(users.ok() && users->has_value());
  describe(data() / "plain", "O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)");
  // Assigning an empty result drops the held file. If it stayed open, unshared, the next open
  // would fail as Persistence and hide the Untrusted that is wanted.
  users = base::Result<std::optional<ProtectedFile>, FileError>(std::optional<ProtectedFile>{});
  auto refused = open_protected_child_if_present(*dir, "plain");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Untrusted);
}

// A reader's open: read only and shared with other readers, the file judged under its own
// policy while the folder is judged under the folder's; a writer holding it unshared keeps it.
TEST_F(ChildOpens, AChildOpenedForReadingIsSharedReadOnlyAndJudgedUnderItsPolicy) {
  auto dir = ProtectedDirectory::open_local_ntfs_path("C:\\Data", system_policy(), false);
  ASSERT_TRUE(dir.ok());
  auto served = derive_recovery_writable_file_policy(system_policy());
  ASSERT_TRUE(served.ok());
  file(data() / "served", "O:SYD:P(A;;FA;;;SY)");
  {
    FileHandle handle(::open((data() / "served").c_str(), O_RDONLY | O_CLOEXEC));
    // file() takes descriptor text, while the derived policy holds a finished descriptor, so it is
    // put on through a handle in a second step.
    ASSERT_EQ(set_file_security(handle, served->descriptor), 0u);
  }
  auto first = open_protected_child_for_reading(*dir, "served", *served);
  ASSERT_TRUE(first.ok() && first->has_value());
  auto second = open_protected_child_for_reading(*dir, "served", *served);
  ASSERT_TRUE(second.ok() && second->has_value());
  // The handle's own descriptor is read-only, so the system call fails as well; the restriction
  // does not rest on share modes alone.
  EXPECT_LT(::write((*first)->handle().get(), "x", 1), 0);
  // Under the folder's own policy the service's write grant is refused.
  auto strict = open_protected_child_for_reading(*dir, "served", system_policy());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), FileError::Untrusted);
  auto absent = open_protected_child_for_reading(*dir, "absent", *served);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  // Both readers must go before the writer comes: it shares nothing, so either of them would keep
  // it out.
  first = base::Result<std::optional<ProtectedFile>, FileError>(std::optional<ProtectedFile>{});
  second = base::Result<std::optional<ProtectedFile>, FileError>(std::optional<ProtectedFile>{});
  auto writer = open_protected_child_under(*dir, "served", D::open, *served, 0);
  ASSERT_TRUE(writer.ok() && writer->has_value());
  auto kept_out = open_protected_child_for_reading(*dir, "served", *served);
  ASSERT_FALSE(kept_out.ok());
  EXPECT_EQ(kept_out.error(), FileError::Persistence);
}

TEST(WideText, ATextForAWindowsCallIsBoundedAndEndsInOneZero) {
  auto wide = encode_wide_bounded("C:\\Data");
  ASSERT_TRUE(wide.ok());
  // The closing zero counts in the string's length: seven units for the path and one for the zero
  // make eight.
  EXPECT_EQ(*wide, std::u16string(u"C:\\Data") + u'\0');
  EXPECT_TRUE(encode_wide_bounded(std::string(32'000, 'a')).ok());
  // One past the longest accepted length of 32,000, then a zero inside the text, then a byte that
  // is not valid UTF-8. The explicit length 3 keeps "b" in the second string, which would
  // otherwise end at its zero.
  for (const std::string& bad : {std::string(32'001, 'a'), std::string("a\0b", 3),
                                 std::string("\xff")}) {
    auto refused = encode_wide_bounded(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileError::Untrusted);
  }
}

}  // namespace
}  // namespace quorvan::platform
