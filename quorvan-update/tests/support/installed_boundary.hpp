#pragma once

// A Gen2 installation's boundary as the installer leaves it on a machine root: the system
// folders with their descriptors, the Boundary folder's five files, the driver image in its
// driver store package folder, "gen2-boundary.json" describing them in the Updates folder, and
// the three Gen2 services registered on the root's service manager, the route service and the
// driver running (the tests' service program stands in for both), the recovery service at rest.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/model/service_manager.hpp"
#include "quorvan_update/release_manifest.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update::test {

class InstalledBoundary {
 public:
  InstalledBoundary() = default;
  // Stops the running services first: the service manager would otherwise wait its whole
  // shutdown budget for programs that take no shutdown control.
  ~InstalledBoundary();
  InstalledBoundary(const InstalledBoundary&) = delete;
  InstalledBoundary& operator=(const InstalledBoundary&) = delete;

  // Lays it all on `root`; fails the running test when something cannot be laid.
  void lay(const std::filesystem::path& root);

  std::filesystem::path updates() const { return root_ / "ProgramData" / "Quorvan" / "Updates"; }
  std::filesystem::path boundary() const { return updates().parent_path() / "Gen2" / "Boundary"; }
  std::filesystem::path package() const;
  const std::string& manifest() const { return manifest_; }
  // The client-only entry of a release built for this boundary.
  ClientOnly release() const;

  // Writes a file as the installer does, owned by the system and readable by it alone.
  static void put(const std::filesystem::path& path, const std::string& bytes);
  // Gives the file or folder this security descriptor (SDDL).
  static void describe(const std::filesystem::path& path, const std::string& sddl);
  platform::ServiceManagerClient& services() { return *client_; }

 private:
  std::filesystem::path root_;
  std::string manifest_;
  std::optional<::quorvan::test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
};

}  // namespace quorvan::quorvan_update::test
