#pragma once

// Process memory counters in the extended record's shape, read from /proc/self.

#include <cstdint>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

struct ProcessMemoryCountersEx {
  std::uint32_t cb = 80;
  std::uint32_t page_fault_count = 0;
  std::uint64_t peak_working_set_size = 0;
  std::uint64_t working_set_size = 0;
  std::uint64_t quota_peak_paged_pool_usage = 0;
  std::uint64_t quota_paged_pool_usage = 0;
  std::uint64_t quota_peak_non_paged_pool_usage = 0;
  std::uint64_t quota_non_paged_pool_usage = 0;
  std::uint64_t pagefile_usage = 0;
  std::uint64_t peak_pagefile_usage = 0;
  std::uint64_t private_usage = 0;
};

inline constexpr std::uint32_t kProcessMemoryCountersSize = 72;
inline constexpr std::uint32_t kProcessMemoryCountersExSize = 80;

// The counters of the current process. `cb` is the size the caller gives its record: below 72
// fails with 122; from 80 on the private usage is filled too. Working set is the resident set,
// private usage the process's own anonymous memory (resident or swapped).
base::Result<ProcessMemoryCountersEx, Win32Error> get_process_memory_info(std::uint32_t cb);

}  // namespace quorvan::platform
