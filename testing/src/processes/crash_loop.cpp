#include "testing/processes/crash_loop.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testing/processes/process_threads.hpp"

namespace quorvan::testing {
namespace {

enum class RunEnd { completed, failed, stopped, crashed };

RunEnd run_in_child(const CrashCommit& c, platform::FileFault fault) {
  const pid_t child = ::fork();
  if (child < 0) return RunEnd::crashed;
  if (child == 0) {
    platform::arm_file_fault(fault);
    const bool ok = c.commit();
    // No exit handlers: the child shares the parent's test state and must not report it.
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return RunEnd::crashed;
  }
  if (!WIFEXITED(status)) return RunEnd::crashed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return RunEnd::completed;
    case 1:
      return RunEnd::failed;
    case platform::kFileFaultStopStatus:
      return RunEnd::stopped;
    default:
      return RunEnd::crashed;
  }
}

const char* name_of(StoredState state) {
  switch (state) {
    case StoredState::old_state:
      return "old";
    case StoredState::new_state:
      return "new";
    case StoredState::damaged:
      return "damaged";
  }
  return "?";
}

}  // namespace

CrashLoopReport run_crash_loop(const CrashCommit& c, std::uint64_t max_steps) {
  CrashLoopReport report;
  // The commit runs in a forked child as ordinary code, which is sound only without other
  // threads to have held a lock at the fork.
  if (thread_count() != 1) {
    report.faults.push_back("the crash loop needs a process without other threads");
    return report;
  }
  for (std::uint64_t n = 1; n <= max_steps; ++n) {
    bool completed = false;
    for (auto effect : {platform::FileFaultEffect::stop, platform::FileFaultEffect::fail}) {
      const bool stop = effect == platform::FileFaultEffect::stop;
      const std::string run =
          std::string(stop ? "stop" : "failure") + " at step " + std::to_string(n) + ": ";
      c.prepare();
      const RunEnd end = run_in_child(c, {n, effect, platform::win32::kWriteFault});
      const StoredState state = c.inspect();
      if (end == RunEnd::crashed) {
        report.faults.push_back(run + "the commit crashed");
      } else if (end == RunEnd::completed) {
        // Without a stop the commit took fewer than n steps and is done; a commit that took a
        // failed step for success claims the new state all the same.
        if (stop) completed = true;
        if (state == StoredState::damaged ||
            (state != StoredState::new_state && (stop || c.reports_failure))) {
          report.faults.push_back(run + "success reported, state " + name_of(state));
        }
      } else if (end == RunEnd::failed && stop) {
        report.faults.push_back(run + "the commit failed where nothing was injected");
      } else if (state == StoredState::damaged) {
        report.faults.push_back(run + "state damaged");
      }
    }
    if (completed) {
      report.steps = n - 1;
      return report;
    }
  }
  report.faults.push_back("the commit did not complete within " + std::to_string(max_steps) +
                          " steps");
  return report;
}

}  // namespace quorvan::testing
