#include "testing/processes/crash_loop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <semaphore>
#include <thread>

#include "platform/files/protected_files.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

const std::string kOld(3000, 'o');
const std::string kNew(3000, 'n');

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CrashLoopTest : public ::testing::Test {
 protected:
  CrashCommit commit_of(std::function<bool()> commit) {
    return {[this] {
              ASSERT_TRUE(platform::write_file_atomically(file_, kOld).ok());
              fs::remove(platform::temporary_path_beside(file_));
            },
            std::move(commit),
            [this] {
              const std::string now = read_all(file_);
              if (now == kOld) return StoredState::old_state;
              return now == kNew ? StoredState::new_state : StoredState::damaged;
            }};
  }

  TemporaryDirectory dir_;
  fs::path file_ = dir_.path() / "state";
};

TEST_F(CrashLoopTest, AnAtomicRewriteIsOldOrNewAfterEveryStep) {
  auto report = run_crash_loop(
      commit_of([this] { return platform::write_file_atomically(file_, kNew).ok(); }));
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
  EXPECT_EQ(report.steps, 4u);  // write, flush, rename, folder flush
}

// Writing in place without the rename is what the loop exists to catch.
TEST_F(CrashLoopTest, AnInPlaceRewriteIsCaught) {
  auto report = run_crash_loop(commit_of([this] {
    auto folder = platform::ProtectedDirectory::open(dir_.path());
    if (!folder) return false;
    auto file = folder->open_file("state", true);
    return file && file->overwrite(kNew).ok();
  }));
  ASSERT_FALSE(report.faults.empty());
  EXPECT_EQ(report.faults.front(), "stop at step 1: state damaged");
}

// A commit that takes a failed step for success is caught too.
TEST_F(CrashLoopTest, ASuccessClaimedAfterAFailedStepIsCaught) {
  auto report = run_crash_loop(commit_of([this] {
    (void)platform::write_file_atomically(file_, kNew);
    return true;
  }));
  ASSERT_FALSE(report.faults.empty());
  EXPECT_EQ(report.faults.front(), "failure at step 1: success reported, state old");
}

// A child forked beside another thread could hang on a lock that thread held: the loop refuses
// to start rather than run the commit there.
TEST_F(CrashLoopTest, AProcessWithOtherThreadsIsRefused) {
  std::binary_semaphore release{0};
  std::thread other([&] { release.acquire(); });
  auto report = run_crash_loop(commit_of([] { return true; }));
  release.release();
  other.join();
  ASSERT_EQ(report.faults.size(), 1u);
  EXPECT_EQ(report.faults.front(), "the crash loop needs a process without other threads");
  EXPECT_EQ(report.steps, 0u);
  EXPECT_FALSE(fs::exists(file_));  // nothing was prepared, so nothing ran
}

}  // namespace
}  // namespace quorvan::testing
