#include "platform/processes/process_memory.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

base::Result<ProcessMemoryCountersEx, Win32Error> get_process_memory_info(std::uint32_t cb) {
  if (auto code = injected_fault("GetProcessMemoryInfo")) return base::fail(Win32Error{*code});
  if (cb < kProcessMemoryCountersSize) return base::fail(Win32Error{win32::kInsufficientBuffer});
  std::ifstream status("/proc/self/status");
  if (!status) return base::fail(Win32Error{win32_from_errno(errno)});
  ProcessMemoryCountersEx out;
  out.cb = cb >= kProcessMemoryCountersExSize ? kProcessMemoryCountersExSize
                                              : kProcessMemoryCountersSize;
  std::uint64_t rss = 0, hwm = 0, anon = 0, swap = 0;
  bool have_rss = false;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (key == "VmRSS:") {
      rss = kib * 1024;
      have_rss = true;
    } else if (key == "VmHWM:") {
      hwm = kib * 1024;
    } else if (key == "RssAnon:") {
      anon = kib * 1024;
    } else if (key == "VmSwap:") {
      swap = kib * 1024;
    }
  }
  if (!have_rss) return base::fail(Win32Error{win32::kGenFailure});
  std::ifstream stat("/proc/self/stat");
  std::string stat_text;
  std::getline(stat, stat_text);
  auto close = stat_text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat_text.substr(close + 2));
    std::string skip;
    std::uint64_t minflt = 0, majflt = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    for (int i = 0; i < 7; ++i) rest >> skip;
    rest >> minflt >> skip >> majflt;
    out.page_fault_count = static_cast<std::uint32_t>(minflt + majflt);
  }
  out.working_set_size = rss;
  out.peak_working_set_size = hwm;
  out.pagefile_usage = anon + swap;
  out.peak_pagefile_usage = anon + swap;
  if (out.cb >= kProcessMemoryCountersExSize) out.private_usage = anon + swap;
  return out;
}

}  // namespace quorvan::platform
