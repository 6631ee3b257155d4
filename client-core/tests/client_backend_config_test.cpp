/*
 * Checks how read_client_backend_config turns the text file Quorvan/client-backend.txt, below a
 * data directory, into API hosts, trusted roots and the account site. The fixture gives each test
 * an empty directory, and settings replaces the whole file, so a test can read several versions in
 * turn.
 */
#include "client_core/settings/client_backend_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quorvan::client_core {
namespace {

namespace fs = std::filesystem;

class ClientBackendSettings : public ::testing::Test {
 protected:
  ClientBackendSettings() {
    const char* tmp = std::getenv("TMPDIR");
    // The process number keeps test processes that run side by side apart. Tests within one
    // process reuse the name, so the directory is cleared before use as well as afterwards.
    data = fs::path(tmp != nullptr ? tmp : "/tmp") / ("backend-config-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data / "Quorvan");
  }
  ~ClientBackendSettings() override { fs::remove_all(data); }
  void write(const fs::path& file, const std::string& text) {
    // Binary mode keeps the \r\n endings as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before the reader opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  void settings(const std::string& text) { write(data / "Quorvan" / "client-backend.txt", text); }
  fs::path data;
};

TEST_F(ClientBackendSettings, TheHostsAndRootsComeFromTheMachinesSettings) {
  EXPECT_EQ(read_client_backend_config(data).error().message, kBackendUnconfigured);
  write(data / "roots.pem", "-----BEGIN CERTIFICATE-----\n");
  // Carriage returns, blank lines and leading spaces are tolerated and must not end up in the
  // values.
  settings("api_base https://api.example.test/\r\n\n  trusted_roots " + (data / "roots.pem").string() +
           "\naccount_site https://account.example.test\n");
  auto config = read_client_backend_config(data);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->backend.api_base, "https://api.example.test/");
  // Without a setting of its own, routing uses the general API base.
  EXPECT_EQ(config->backend.routing_api_base, "https://api.example.test/");
  EXPECT_EQ(config->backend.trusted_roots_pem, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(config->account_site, "https://account.example.test");
  settings("api_base https://api.example.test/\nrouting_api_base https://routes.example.test/v2/\n");
  config = read_client_backend_config(data);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->backend.routing_api_base, "https://routes.example.test/v2/");
  EXPECT_TRUE(config->backend.trusted_roots_pem.empty()) << "no roots named: the system's";
}

TEST_F(ClientBackendSettings, ADamagedSettingFailsWithItsReasonRatherThanFallingBack) {
  const fs::path file = data / "Quorvan" / "client-backend.txt";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"routing_api_base https://routes.example.test/\n", std::string(kBackendUnconfigured)},
      {"api_base\n", file.string() + " line 1: setting without a value"},
      {"api_base https://a.test/\napi_base https://b.test/\n",
       file.string() + " line 2: api_base named twice"},
      {"api_host https://a.test/\n", file.string() + " line 1: unknown setting api_host"},
      {"api_base https://a.test/\ntrusted_roots " + (data / "gone.pem").string() + "\n",
       "trusted roots " + (data / "gone.pem").string() + ": "},
      {std::string(kMostBackendSettingsBytes + 1, '#'), file.string() + ": too large"},
  };
  for (const auto& c : cases) {
    settings(c.text);
    auto config = read_client_backend_config(data);
    ASSERT_FALSE(config) << c.text.substr(0, 60);
    // Only the beginning is compared, since the message for the missing roots file goes on after
    // the colon with text that the table does not fix.
    EXPECT_EQ(config.error().message.substr(0, c.reason.size()), c.reason) << config.error().message;
  }
}

}  // namespace
}  // namespace quorvan::client_core
