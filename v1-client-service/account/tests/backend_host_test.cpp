#include "v1_client_service/backend_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/backend_session.hpp"

namespace quorvan::v1_client_service {
namespace {

#ifdef QUORVAN_DEMO_ANCHOR_DIR
namespace fs = std::filesystem;

struct SettingCase {
  const char* name;
  std::optional<std::string> port;  // none: no port file
  std::string roots;
  fs::perms folder_mode;
  bool usable;
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
}

TEST(DemoBackendHost, TheInstallersSettingNamesOnlyALoopbackBackend) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  const SettingCase cases[] = {
      {"sound", "8443", pem, fs::perms::owner_all, true},
      {"sound with a line end", "8443\n", pem, fs::perms::owner_all, true},
      {"no port file", std::nullopt, pem, fs::perms::owner_all, false},
      {"port 0", "0", pem, fs::perms::owner_all, false},
      {"port above 65535", "65536", pem, fs::perms::owner_all, false},
      {"port with a host", "10.0.0.1:8443", pem, fs::perms::owner_all, false},
      {"no roots", "8443", "", fs::perms::owner_all, false},
      {"folder others may write", "8443", pem, fs::perms(0777), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    const fs::path folder =
        machine.root() / "ProgramData" / "Quorvan" / "Gen2" / std::string(kDemoBackendFolder);
    fs::create_directories(folder);
    if (c.port) write(folder / std::string(kDemoBackendPortFile), *c.port);
    write(folder / std::string(kDemoBackendRootsFile), c.roots);
    fs::permissions(folder, c.folder_mode, fs::perm_options::replace);
    auto endpoint = installed_backend_endpoint();
    ASSERT_EQ(endpoint.ok(), c.usable) << (endpoint.ok() ? "" : endpoint.error().message);
    if (!c.usable) continue;
    EXPECT_EQ(endpoint->host, "127.0.0.1");
    EXPECT_EQ(endpoint->port, 8443);
    EXPECT_EQ(endpoint->trusted_roots_pem, pem);
  }
}

TEST(DemoBackendHost, AnInstallationWithoutTheSettingHasNoBackend) {
  test::TemporaryMachine machine;
  EXPECT_FALSE(installed_backend_endpoint().ok());
}
#else
TEST(BackendHost, TheReleaseBuildNamesNoBackend) {
  auto endpoint = installed_backend_endpoint();
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.error().message, kBackendUnconfigured);
}
#endif

}  // namespace
}  // namespace quorvan::v1_client_service
