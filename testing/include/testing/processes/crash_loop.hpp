#pragma once

// Proves a commit crash-safe. The commit runs in a forked child with the file layer's fault point
// armed at step n = 1, 2, ... until it completes: once stopping the child there (as a crash
// would), once failing that step. After each run the parent reopens what is stored, which must
// read as all-old or all-new, never damaged and accepted; a commit that reports success must have
// left the new state. The commit runs as ordinary code in the child, so the calling process must
// have no other threads: the loop reports a fault rather than fork one that has.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_io.hpp"

namespace quorvan::testing {

enum class StoredState { old_state, new_state, damaged };

struct CrashCommit {
  std::function<void()> prepare;         // lays down the old state, in the parent, before each run
  std::function<bool()> commit;          // the commit under test, in the child; true on success
  std::function<StoredState()> inspect;  // reopens and classifies the stored state, in the parent
  // False for a commit that only prints its failures: its word on success is then not checked.
  bool reports_failure = true;
};

struct CrashLoopReport {
  std::uint64_t steps = 0;          // the file-layer steps of the whole commit
  std::vector<std::string> faults;  // each run that left a wrong state, described
};

CrashLoopReport run_crash_loop(const CrashCommit& commit, std::uint64_t max_steps = 256);

// Arms the fault point for one scope of a test and disarms it again.
class ArmedFileFault {
 public:
  explicit ArmedFileFault(platform::FileFault fault) { platform::arm_file_fault(fault); }
  ~ArmedFileFault() { platform::arm_file_fault(std::nullopt); }
  ArmedFileFault(const ArmedFileFault&) = delete;
  ArmedFileFault& operator=(const ArmedFileFault&) = delete;
};

}  // namespace quorvan::testing
