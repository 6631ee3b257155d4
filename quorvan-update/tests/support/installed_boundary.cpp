#include "support/installed_boundary.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/security/caller_identity.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/file_security.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_update/gen2_boundary.hpp"

namespace quorvan::quorvan_update::test {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;
using namespace std::chrono_literals;

constexpr const char* kVolumeRoot = "O:SYG:SYD:(A;OICI;FA;;;SY)(A;;0x12019f;;;BU)";
constexpr const char* kSystemFolder = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const char* kSystemFile = "O:SYD:P(A;;FA;;;SY)";
constexpr const char* kPackageName = "quorvanwfpv1gen2.inf_amd64_0123456789abcdef";

void describe_as(const fs::path& path, const std::string& sddl) {
  platform::FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid()) << path;
  auto descriptor = platform::object_security_from_sddl(sddl, 1);
  ASSERT_TRUE(descriptor.ok()) << sddl;
  ASSERT_EQ(platform::set_file_security(handle, *descriptor), 0u) << path;
}

void folder(const fs::path& path, const std::string& sddl = kSystemFolder) {
  fs::create_directories(path);
  describe_as(path, sddl);
}

std::string entry(std::string_view role, std::string_view path, const std::string& bytes) {
  return "{\"role\":\"" + std::string(role) + "\",\"path\":\"" + std::string(path) +
         "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" + sha256_hex(bytes) +
         "\"}";
}

}  // namespace

InstalledBoundary::~InstalledBoundary() {
  if (!client_) return;
  for (std::string_view name : {migration::kRouteServiceName, migration::kDriverServiceName}) {
    if (client_->stop_service(name).ok()) (void)client_->wait_for_state(name, svc::kStopped, 30s);
  }
}

fs::path InstalledBoundary::package() const {
  return root_ / "Windows" / "System32" / "DriverStore" / "FileRepository" / kPackageName;
}

ClientOnly InstalledBoundary::release() const { return ClientOnly{5, sha256_hex(manifest_)}; }

void InstalledBoundary::put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  describe_as(path, kSystemFile);
}

void InstalledBoundary::describe(const fs::path& path, const std::string& sddl) {
  describe_as(path, sddl);
}

void InstalledBoundary::lay(const fs::path& root) {
  root_ = root;
  describe_as(root, kVolumeRoot);
  for (const fs::path& path :
       {root / "ProgramData", root / "ProgramData" / "Quorvan", updates(),
        updates().parent_path() / "Gen2", boundary(), root / "Windows",
        root / "Windows" / "System32", root / "Windows" / "System32" / "DriverStore",
        package().parent_path()}) {
    ASSERT_NO_FATAL_FAILURE(folder(path));
  }
  // The driver store keeps its package folders owned by TrustedInstaller.
  ASSERT_NO_FATAL_FAILURE(
      folder(package(), "O:" + std::string(platform::kTrustedInstallerSid) + "D:(A;OICI;FA;;;SY)"));

  // The route service and the driver run the tests' service program.
  const std::string service_program =
      std::string("#!/bin/sh\nexec '") + QUORVAN_TEST_SERVICE + "' \"$@\"\n";
  const std::string recovery = "recovery program\n";
  const std::string inf = "[Version]\n";
  const std::string catalog = "catalog\n";
  ASSERT_NO_FATAL_FAILURE(put(boundary() / "QuorvanGen2RouteService.exe", service_program));
  ASSERT_NO_FATAL_FAILURE(put(boundary() / "QuorvanRecovery.exe", recovery));
  ASSERT_NO_FATAL_FAILURE(put(boundary() / "QuorvanWfpV1Gen2.sys", service_program));
  ASSERT_NO_FATAL_FAILURE(put(boundary() / "QuorvanWfpV1Gen2.inf", inf));
  ASSERT_NO_FATAL_FAILURE(put(boundary() / "QuorvanWfpV1Gen2.cat", catalog));
  ASSERT_NO_FATAL_FAILURE(put(package() / "QuorvanWfpV1Gen2.sys", service_program));
  for (const fs::path& program : {boundary() / "QuorvanGen2RouteService.exe",
                                  package() / "QuorvanWfpV1Gen2.sys"}) {
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  }
  manifest_ = "{\"schema\":1,\"abi\":5,\"baseline_id\":\"00112233445566778899aabbccddeeff\","
              "\"files\":[" +
              entry("route_service", "Gen2\\\\Boundary\\\\QuorvanGen2RouteService.exe",
                    service_program) +
              "," + entry("recovery", "Gen2\\\\Boundary\\\\QuorvanRecovery.exe", recovery) + "," +
              entry("driver_sys", "Gen2\\\\Boundary\\\\QuorvanWfpV1Gen2.sys", service_program) +
              "," + entry("driver_inf", "Gen2\\\\Boundary\\\\QuorvanWfpV1Gen2.inf", inf) + "," +
              entry("driver_cat", "Gen2\\\\Boundary\\\\QuorvanWfpV1Gen2.cat", catalog) + "," +
              entry("installed_driver", "@installed-driver", service_program) + "]}";
  ASSERT_NO_FATAL_FAILURE(put(updates() / "gen2-boundary.json", manifest_));

  daemon_.emplace(root, QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(daemon_->ready());
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  client_.emplace(std::move(client).value());
  platform::ServiceConfig route;
  route.binary_path = (boundary() / "QuorvanGen2RouteService.exe").string();
  route.arguments = {"--gen2-service"};
  route.start_type = svc::kAutoStart;
  platform::ServiceConfig recovery_service;
  recovery_service.binary_path = (boundary() / "QuorvanRecovery.exe").string();
  recovery_service.arguments = {"--recovery-service"};
  platform::ServiceConfig driver;
  driver.binary_path = (package() / "QuorvanWfpV1Gen2.sys").string();
  driver.service_type = svc::kKernelDriver;
  ASSERT_TRUE(client_->create_service(migration::kRouteServiceName, route).ok());
  ASSERT_TRUE(client_->create_service(migration::kRecoveryServiceName, recovery_service).ok());
  ASSERT_TRUE(client_->create_service(migration::kDriverServiceName, driver).ok());
  for (std::string_view name : {migration::kRouteServiceName, migration::kDriverServiceName}) {
    ASSERT_TRUE(client_->start_service(name).ok()) << name;
    ASSERT_TRUE(client_->wait_for_state(name, svc::kRunning, 30s).ok()) << name;
  }
}

}  // namespace quorvan::quorvan_update::test
