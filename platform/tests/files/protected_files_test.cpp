/*
 * Runs the protected folder and file calls against real files in a temporary folder. Tests open a
 * ProtectedDirectory over that folder or one inside it and work through it, while std::filesystem
 * and plain streams alter the disk behind its back. Refusals are mostly checked by their
 * FileError, since a different error would mean that another check had fired. The later tests
 * share a second fixture and cover files that change or are in use around a call.
 */
#include "platform/files/protected_files.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/program_folders.hpp"
#include "testing/machine/temporary_directory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so no test sees files left by another. root_ is
// initialised from dir_, which therefore has to stay declared first.
class ProtectedFiles : public ::testing::Test {
 protected:
  void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  quorvan::testing::TemporaryDirectory dir_;
  fs::path root_ = dir_.path();
};

TEST_F(ProtectedFiles, ReadsWithinLimitAndRefusesLinksAndOversize) {
  put(root_ / "data", "12345");
  fs::create_symlink(root_ / "data", root_ / "link");
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  // The limit is inclusive: five bytes pass with 5 and, below, are refused with 4 instead of being
  // cut short.
  auto read = dir->read_file("data", 5);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), "12345");
  ASSERT_FALSE(dir->read_file("data", 4).ok());
  EXPECT_EQ(dir->read_file("data", 4).error(), FileError::Evidence);
  // The link leads to the file just read with this same limit, so only the link itself can cause
  // the refusal.
  ASSERT_FALSE(dir->read_file("link", 5).ok());
  EXPECT_EQ(dir->read_file("link", 5).error(), FileError::Untrusted);
  // Refused by name, before any walk could miss the file (which would be Persistence).
  ASSERT_FALSE(dir->read_file("../data", 5).ok());
  EXPECT_EQ(dir->read_file("../data", 5).error(), FileError::Untrusted);
}

TEST_F(ProtectedFiles, FolderReachedThroughLinkOrReplacedIsRefused) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  ASSERT_FALSE(ProtectedDirectory::open(root_ / "alias").ok());
  auto dir = ProtectedDirectory::open(root_ / "real");
  ASSERT_TRUE(dir.ok());
  // The open handle follows the folder to its new name, while the old path now leads to a
  // different folder; revalidate() has to notice that the two no longer agree.
  fs::rename(root_ / "real", root_ / "moved");
  fs::create_directory(root_ / "real");
  ASSERT_FALSE(dir->revalidate().ok());
  EXPECT_EQ(dir->revalidate().error(), FileError::Binding);
}

TEST_F(ProtectedFiles, WritableByOthersIsUntrusted) {
  put(root_ / "open", "x");
  ::chmod((root_ / "open").c_str(), 0666);
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  // One byte is well below the limit of 10, so the refusal comes from the file's mode and not its
  // size.
  auto read = dir->read_file("open", 10);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), FileError::Untrusted);
}

// A new file has its descriptor from the moment it has its name: one that cannot be given it is
// never there under that name, and a name already taken is refused and left as it was.
TEST_F(ProtectedFiles, ANewFileHasItsDescriptorOrNoName) {
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  ObjectSecurity descriptor;
  descriptor.owner = local_system_sid();
  descriptor.dacl_present = true;
  descriptor.dacl.push_back({0, 0, 0x12019F, local_system_sid()});
  auto created = dir->create_file("given", descriptor);
  ASSERT_TRUE(created.ok());
  auto held = query_file_security(created->handle());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, descriptor);
  EXPECT_TRUE(fs::is_regular_file(root_ / "given"));

  ObjectSecurity too_long = descriptor;
  too_long.dacl.assign(4000, descriptor.dacl.front());  // past what a file's descriptor holds
  auto refused = dir->create_file("refused", too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Persistence);
  EXPECT_FALSE(fs::exists(root_ / "refused"));

  put(root_ / "taken", "kept");
  auto again = dir->create_file("taken", descriptor);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), FileError::Persistence);
  std::ifstream kept(root_ / "taken");
  // Persistence is also the error for the overlong descriptor, so only the content shows that the
  // taken file was not truncated.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

// A new folder has its descriptor from the moment it has its name, and a creation leaves no
// other entry behind, whether it succeeds or is refused.
TEST_F(ProtectedFiles, ANewFolderHasItsDescriptorOrNoName) {
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  auto policy = new_system_directory_acl_policy();
  ASSERT_TRUE(policy.ok());
  auto made = open_child_at(dir->handle(), "Made", true, ChildDisposition::open_if, *policy,
                            false, policy->share_mode);
  ASSERT_TRUE(made.ok() && made->has_value());
  auto held = query_file_security(**made);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, policy->descriptor);

  DirectoryAclPolicy too_long = *policy;
  too_long.descriptor.dacl.assign(4000, policy->descriptor.dacl.front());
  auto refused = open_child_at(dir->handle(), "Refused", true, ChildDisposition::create,
                               too_long, false, policy->share_mode);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Persistence);

  // The name differs from the existing folder only in case and still counts as taken, even where
  // the file system itself would tell the two apart.
  auto again = open_child_at(dir->handle(), "made", true, ChildDisposition::create, *policy,
                             false, policy->share_mode);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), FileError::Persistence);

  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(root_)) {
    entries.push_back(entry.path().filename().string());
  }
  // Equality with a single name also rules out Refused, a second folder spelled made and any
  // temporary entry.
  EXPECT_EQ(entries, std::vector<std::string>{"Made"});
}

TEST_F(ProtectedFiles, OverwriteTruncatesToNewLength) {
  put(root_ / "slot", "a longer first record");
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  auto file = dir->open_file("slot", true);
  ASSERT_TRUE(file.ok());
  // The first text has 21 bytes and the new one 5; without truncation 16 old bytes would follow
  // the new text.
  ASSERT_TRUE(file->overwrite("short").ok());
  auto again = file->read_from_start(100, 5);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::string(again->begin(), again->end()), "short");
  EXPECT_EQ(fs::file_size(root_ / "slot"), 5u);
}

}  // namespace
}  // namespace quorvan::platform

namespace quorvan::platform {
namespace {

class ProtectedFileChanges : public ::testing::Test {
 protected:
  void put(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  quorvan::testing::TemporaryDirectory dir_;
  std::filesystem::path root_ = dir_.path();
};

TEST_F(ProtectedFileChanges, AFileGrownAfterItsOpenIsCaughtByTheReadsSpareByte) {
  put(root_ / "data", "1234");
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  auto file = dir->open_file("data", false);
  ASSERT_TRUE(file.ok());
  auto size = file->checked_size();
  ASSERT_TRUE(size.ok());
  ASSERT_EQ(*size, 4u);
  // The append goes to the file the handle already holds, so only the length changes, from the
  // measured 4 to 5. Reading exactly 4 bytes would give a plausible 1234; trying for one more
  // finds the growth.
  std::ofstream(root_ / "data", std::ios::binary | std::ios::app) << "5";
  auto read = file->read_from_start(*size, *size);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), FileError::Evidence);
}

TEST_F(ProtectedFileChanges, ADeleteWhoseNameNowNamesAnotherFileLeavesItInPlace) {
  put(root_ / "data", "old");
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  auto file = dir->open_file("data", false);
  ASSERT_TRUE(file.ok());
  // The identity belongs to the file and not to its name: after the swap it no longer matches
  // data, yet it still permits the removal as aside.
  const FileIdentity checked = file->identity();
  std::filesystem::rename(root_ / "data", root_ / "aside");
  put(root_ / "data", "new");
  auto removed = dir->remove_file("data", checked);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), FileError::Binding);
  EXPECT_TRUE(std::filesystem::exists(root_ / "data"));
  EXPECT_TRUE(dir->remove_file("aside", checked).ok());
  EXPECT_FALSE(std::filesystem::exists(root_ / "aside"));
}

}  // namespace
}  // namespace quorvan::platform

namespace quorvan::platform {
namespace {

// A program started from a file of the folder, ended and reaped when the test ends.
struct RunningCopy {
  explicit RunningCopy(const std::filesystem::path& file) {
    std::filesystem::copy_file("/bin/sleep", file);
    // The mode is set exactly, whatever the copy brought along: executable for the spawn, and not
    // writable by others, which would make the file untrusted.
    std::filesystem::permissions(file, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace);
    // argv points into this string, so it must live until the spawn has returned. The 600 seconds
    // outlast the test's 60-second wait, so a release there comes from end() and not from sleep
    // finishing.
    const std::string program = file.string();
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  // May be called twice: pid becomes -1 after the first call, so the destructor then does nothing.
  // The guard also matters because kill() takes zero and negative values to mean groups of
  // processes.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~RunningCopy() { end(); }
  pid_t pid = -1;
};

TEST_F(ProtectedFileChanges, ARunningProgramsFileIsInUseUntilItsProcessEnds) {
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  RunningCopy running(root_ / "program.exe");
  ASSERT_GT(running.pid, 0);
  // The spawn returns once the new image runs: the file's own process holds it.
  std::error_code ec;
  // The kernel gives this link as a resolved path, so the comparison holds only while root_ itself
  // contains no symbolic link.
  ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(running.pid) + "/exe", ec),
            root_ / "program.exe");

  // Linux refuses to open a running program's file for writing, which is reported here as a
  // pending operation; opening it for reading still works.
  auto writable = dir->open_file("program.exe", true);
  ASSERT_FALSE(writable.ok());
  EXPECT_EQ(writable.error(), FileError::PendingOperation);
  auto image = dir->open_file("program.exe", false);
  ASSERT_TRUE(image.ok());
  // A deadline of now leaves no time to wait, so this reports the present state.
  auto still = await_image_release(*image, std::chrono::steady_clock::now());
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(still.error(), FileError::PendingOperation);

  // Its end lets a wait with time left go on.
  std::thread ender([&] { running.end(); });
  auto released = await_image_release(*image, std::chrono::steady_clock::now() +
                                                  std::chrono::seconds(60));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  ender.join();
  ASSERT_TRUE(released.ok());
  auto idle = await_image_release(*image, std::chrono::steady_clock::now());
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle);
  EXPECT_TRUE(dir->open_file("program.exe", true).ok());
}

TEST_F(ProtectedFileChanges, ARemovedFileTakesItsSignatureAlong) {
  // Each file holds just its own name, so the companion is found by the added .p7s suffix and
  // needs no valid signature; the other pair must stay.
  for (const char* name : {"signed.exe", "signed.exe.p7s", "other.exe", "other.exe.p7s"}) {
    put(root_ / name, name);
  }
  auto dir = ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  auto file = dir->open_file("signed.exe", false);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(dir->remove_file("signed.exe", file->identity()).ok());
  EXPECT_FALSE(std::filesystem::exists(root_ / "signed.exe"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "signed.exe.p7s"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "other.exe"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "other.exe.p7s"));
}

}  // namespace
}  // namespace quorvan::platform
