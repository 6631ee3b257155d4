/*
 * Tests atomic rewriting and bounded reading of files, including failures at a chosen step. A
 * rewrite fills a temporary file beside the target and then puts it in the target's place,
 * counting its steps as it goes. An armed fault waits for one step number and either fails it with
 * a code or stops the process there. Stops therefore run in a forked child, and the parent
 * inspects what remains on disk.
 */
#include "platform/files/file_io.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "testing/processes/crash_loop.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so callers that care about existence check it
// separately.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileFault, FailsOnlyTheArmedStepWithItsCode) {
  testing::TemporaryDirectory dir;
  const fs::path file = dir.path() / "f";
  {
    testing::ArmedFileFault armed({2, FileFaultEffect::fail, win32::kDiskFull});
    auto first = write_file_atomically(file, "a");  // write, then the flush fails
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().windows_error, win32::kDiskFull);
    EXPECT_EQ(file_steps_taken(), 2u);
    EXPECT_FALSE(fs::exists(file));
    // The fault is spent after firing once, so this rewrite succeeds although it is still in
    // scope.
    EXPECT_TRUE(write_file_atomically(file, "b").ok());
    // Two steps from the failed attempt plus four from the complete one.
    EXPECT_EQ(file_steps_taken(), 6u);
  }
  EXPECT_EQ(read_all(file), "b");
}

// A stop at a write lets through exactly the bytes the fault keeps, from none to all of them,
// and says when no longer length is left to try there; a flush is stopped before it.
TEST(FileFault, AStoppedWriteKeepsEachLengthAskedOfIt) {
  testing::TemporaryDirectory dir;
  const fs::path file = dir.path() / "f";
  const std::string bytes = "abcdef";
  struct Case {
    std::uint64_t step;
    std::uint64_t kept;
    int status;
    std::size_t left;
  };
  // With six bytes to write, keeping 3 leaves "abc" and the ordinary stop status. Keeping 6 or 9
  // leaves all six and the last status, as does a stop at step 2, which comes after the whole
  // write.
  for (const Case& c : {Case{1, 0, kFileFaultStopStatus, 0}, Case{1, 3, kFileFaultStopStatus, 3},
                        Case{1, 5, kFileFaultStopStatus, 5}, Case{1, 6, kFileFaultStopLastStatus, 6},
                        Case{1, 9, kFileFaultStopLastStatus, 6},
                        Case{2, 0, kFileFaultStopLastStatus, 6}}) {
    // Removes what the previous case left, so the length checked below belongs to this case.
    fs::remove(temporary_path_beside(file));
    // The stop ends the process it happens in. The child reaches its own _exit only if the fault
    // did not fire, and the exit status then gives that away.
    const pid_t child = ::fork();
    if (child == 0) {
      arm_file_fault(FileFault{c.step, FileFaultEffect::stop, win32::kWriteFault, c.kept});
      (void)write_file_atomically(file, bytes);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.step << " " << c.kept;
    EXPECT_EQ(read_all(temporary_path_beside(file)), bytes.substr(0, c.left)) << c.kept;
    EXPECT_FALSE(fs::exists(file));
  }
}

// The system's own text and the nearest Windows code both survive a failed rewrite.
TEST(FileIo, RealFailuresKeepTheSystemTextAndAWindowsCode) {
  testing::TemporaryDirectory dir;
  auto missing = write_file_atomically(dir.path() / "absent" / "f", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "No such file or directory");
  EXPECT_EQ(missing.error().windows_error, win32_from_errno(ENOENT));
  // The comparison above would also hold if both sides were empty, so a code must really be
  // present.
  EXPECT_NE(missing.error().windows_error, std::nullopt);

  // A file cannot be renamed over a folder, so the failure comes last, when the temporary file is
  // already complete.
  fs::create_directories(dir.path() / "folder" / "inside");
  auto over_folder = write_file_atomically(dir.path() / "folder", "x");
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error().text, "Is a directory");
  EXPECT_EQ(read_all(temporary_path_beside(dir.path() / "folder")), "x");  // left where it is
}

TEST(FileIo, ReadsAtMostTheLimitFromTheStart) {
  testing::TemporaryDirectory dir;
  dir.put("f", "0123456789");
  struct Case {
    std::uint64_t limit;
    const char* want;
  };
  // Limits below, equal to and above the ten bytes of the file.
  for (const Case& c : {Case{4, "0123"}, Case{10, "0123456789"}, Case{11, "0123456789"}}) {
    auto read = read_file_prefix(dir.path() / "f", c.limit);
    ASSERT_TRUE(read.ok()) << c.limit;
    EXPECT_EQ(read.value(), c.want) << c.limit;
  }
  auto missing = read_file_prefix(dir.path() / "absent", 4);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().windows_error, win32::kFileNotFound);
}

TEST(FileIo, AShortFileUnderALargeLimitTakesItsOwnSize) {
  testing::TemporaryDirectory dir;
  const std::string bytes(10'000, 'q');
  dir.put("f", bytes);
  auto read = read_file_prefix(dir.path() / "f", 64 << 20);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), bytes);
  // With a limit of 64 MiB and a file of 10,000 bytes, a capacity under 20,000 shows that the
  // buffer follows the file's size and not the limit.
  EXPECT_LT(read.value().capacity(), 2 * bytes.size());
  // A file whose size says nothing is still read whole, the buffer growing as it comes.
  auto status = read_file_prefix("/proc/self/status", 64 << 20);
  ASSERT_TRUE(status.ok());
  // This field is not on the first line, and the closing newline checked next shows that the text
  // was not cut off mid-line.
  EXPECT_NE(status.value().find("\nPid:"), std::string::npos);
  EXPECT_EQ(status.value().back(), '\n');
}

}  // namespace
}  // namespace quorvan::platform
