#pragma once

// The kernel's list of loaded modules (NtQuerySystemInformation with SystemModuleInformation):
// each module's base name and the file path it was loaded from. In this model a kernel module is
// loaded while its kernel-driver service runs (start pending, running or stop pending), from the
// service's image path; the call can be made to fail through the fault point
// "NtQuerySystemInformation".

#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

struct LoadedModule {
  std::string base_name;
  std::string file_path;
  friend bool operator==(const LoadedModule&, const LoadedModule&) = default;
};

base::Result<std::vector<LoadedModule>, Win32Error> query_loaded_kernel_modules();

}  // namespace quorvan::platform
