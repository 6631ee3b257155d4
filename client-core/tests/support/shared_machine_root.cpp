/*
 * Makes a temporary machine root on the first call and deletes it at program end, unless a service
 * manager started the process; then the given root is used and left in place.
 */
#include "support/shared_machine_root.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace quorvan::client_core::test {

namespace {

struct MachineRoot {
  std::filesystem::path path;
  bool owned = true;
  MachineRoot() {
    // Started by the service manager as a test service: the root is the manager's.
    if (::getenv("QUORVAN_SERVICE_DISPATCHER_FD") != nullptr) {
      const char* root = ::getenv("QUORVAN_MACHINE_ROOT");
      path = root == nullptr ? "" : root;
      owned = false;
      return;
    }
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "client-core-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    ::setenv("QUORVAN_MACHINE_ROOT", path.c_str(), 1);
  }
  ~MachineRoot() {
    if (!owned) return;
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& shared_machine_root() {
  static const MachineRoot root;
  return root.path;
}

}  // namespace quorvan::client_core::test
