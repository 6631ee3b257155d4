#pragma once

// A snapshot of the running processes (CreateToolhelp32Snapshot with TH32CS_SNAPPROCESS): each
// process's id and its executable's file name, from /proc; and TerminateProcess and the bounded
// wait for a process's end through its handle, so a reused id never names a stranger.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/processes/process_identity.hpp"

namespace quorvan::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_file;  // the executable's file name, at most 260 characters
};

// In ascending id order; processes whose executable cannot be read are left out, and so are,
// while this process has a machine root, those whose environment names another one.
std::vector<ProcessEntry> snapshot_processes();
// The same snapshot as a call that can fail: the model's fault "CreateToolhelp32Snapshot" makes
// it fail with that Win32 code.
base::Result<std::vector<ProcessEntry>, std::uint32_t> take_process_snapshot();

// TerminateProcess: the process is killed through its handle (this system cannot choose the
// exit code a killed process reports). A Win32 error when it cannot be.
base::Result<void, std::uint32_t> terminate_process(const ProcessHandle& process);
// WaitForSingleObject on the handle: true when the process ended within `limit`.
bool wait_for_process_end(const ProcessHandle& process, std::chrono::milliseconds limit);

}  // namespace quorvan::platform
