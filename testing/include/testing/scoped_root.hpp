#pragma once

#include <filesystem>

namespace quorvan::testing {

// A fresh machine root for one test: a temporary directory named in QUORVAN_MACHINE_ROOT for the
// life of the object, removed afterwards.
class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvan::testing
