#include "v1_client_service/local_command_api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/little_endian.hpp"
#include "platform/network/socket_owners.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::v1_client_service {
namespace {

const std::string kToken(32, 'k');

TEST(LocalCommandToken, OnlyTheExactVisibleTokenIsAdmitted) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool admitted;
  };
  std::string with_del = kToken;
  with_del[5] = '\x7f';
  std::string with_tab = kToken;
  with_tab[5] = '\t';
  const Case cases[] = {
      {"exact", kToken, true},
      {"absent", std::nullopt, false},
      {"empty", std::string(), false},
      {"one byte short", kToken.substr(1), false},
      {"one byte extra", kToken + "k", false},
      {"last byte differs", kToken.substr(0, 31) + "j", false},
      {"a DEL byte", with_del, false},
      {"a non-ASCII byte appended", kToken + "\xc3\xa9", false},
      {"a tab in place of a byte", with_tab, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(check_v1_command_token(header, kToken), c.admitted) << c.name;
  }
  // A token may itself hold a tab: the tab is visible enough to compare.
  EXPECT_TRUE(check_v1_command_token(with_tab, with_tab));
}

struct FakeEnvironment {
  std::map<std::string, std::string> values;
  EnvironmentLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }
};

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LocalCommandToken, SourcesAreTakenInOrderAndFilesAreTrimmed) {
  testing::TemporaryDirectory dir;
  auto token_file = dir.path() / "token";
  auto program_data = dir.path() / "pd";
  write(program_data / "Quorvan" / "Runtime" / "ipc.token", "\xe3\x80\x80 default \n");
  write(token_file, kToken + "\r\n");

  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string token;
  };
  const Case cases[] = {
      {"variable taken unchanged",
       {{"ZILO_IPC_TOKEN", "  spaced  "}, {"ZILO_IPC_TOKEN_FILE", token_file.string()}},
       "  spaced  "},
      {"empty variable still counts", {{"ZILO_IPC_TOKEN", ""}}, ""},
      {"token file trimmed", {{"ZILO_IPC_TOKEN_FILE", token_file.string()}}, kToken},
      {"default file trimmed of Unicode space", {{"ProgramData", program_data.string()}},
       "default"},
  };
  for (const auto& c : cases) {
    FakeEnvironment environment{c.environment};
    auto token = load_ipc_token(environment.lookup());
    ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().display();
    EXPECT_EQ(token.value(), c.token) << c.name;
  }
}

TEST(LocalCommandToken, LoadFailures) {
  testing::TemporaryDirectory dir;
  write(dir.path() / "pd" / "Quorvan" / "Runtime" / "ipc.token", kToken);
  write(dir.path() / "latin1", "caf\xe9");

  FakeEnvironment none;
  auto missing_variable = load_ipc_token(none.lookup());
  ASSERT_FALSE(missing_variable.ok());
  EXPECT_EQ(missing_variable.error().display(), "ProgramData missing");

  // A named file that is missing is the failure: the default file is not tried.
  FakeEnvironment missing_file{{{"ZILO_IPC_TOKEN_FILE", (dir.path() / "absent").string()},
                                {"ProgramData", (dir.path() / "pd").string()}}};
  auto missing = load_ipc_token(missing_file.lookup());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("os error 2"), std::string::npos)
      << missing.error().display();

  FakeEnvironment not_utf8{{{"ZILO_IPC_TOKEN_FILE", (dir.path() / "latin1").string()}}};
  auto refused = load_ipc_token(not_utf8.lookup());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "stream did not contain valid UTF-8");
}

class FakeCallers final : public V1CallerIdentity {
 public:
  std::optional<std::uint32_t> owner;
  std::optional<std::string> image;
  std::optional<bool> elevated;
  std::optional<std::string> service = "/opt/Quorvan/QuorvanGen2RouteService";
  std::uint16_t asked_port = 0, asked_server_port = 0;

  std::optional<std::uint32_t> find_tcp_peer_process(std::array<std::uint8_t, 4>,
                                                     std::uint16_t port,
                                                     std::uint16_t server_port) override {
    asked_port = port;
    asked_server_port = server_port;
    return owner;
  }
  std::optional<std::string> process_image_path(std::uint32_t) override { return image; }
  std::optional<bool> process_elevated(std::uint32_t) override { return elevated; }
  std::optional<std::string> service_image_path() override { return service; }
};


TEST(LocalCommandCaller, RuleFollowsTheCommandClass) {
  const V1CommandPeer v4{std::array<std::uint8_t, 4>{127, 0, 0, 1}, 50000};
  const V1CommandPeer v6{std::nullopt, 50000};
  const api_types::V1ServiceCommand status{api_types::V1ServiceCommand::Status{}};
  const api_types::V1ServiceCommand stop{api_types::V1ServiceCommand::Stop{}};
  const api_types::V1ServiceCommand prepare{api_types::V1ServiceCommand::PrepareUpdate{}};

  struct Case {
    const char* name;
    const api_types::V1ServiceCommand* command;
    const V1CommandPeer* peer;
    std::optional<std::uint32_t> owner;
    std::optional<std::string> image;
    std::optional<bool> elevated;
    bool admitted;
  };
  const Case cases[] = {
      {"status from anyone, even over IPv6", &status, &v6, std::nullopt, std::nullopt,
       std::nullopt, true},
      {"stop from the service folder", &stop, &v4, 7, "/opt/Quorvan/client", false, true},
      {"stop from the folder in other ASCII case", &stop, &v4, 7, "/OPT/quorvan/client", false,
       true},
      {"stop from another folder", &stop, &v4, 7, "/tmp/client", true, false},
      {"stop from a non-ASCII case variant", &stop, &v4, 7, "/opt/Quorvan\xc3\x89/client", false,
       false},
      {"stop over IPv6", &stop, &v6, 7, "/opt/Quorvan/client", false, false},
      {"stop with no owner found", &stop, &v4, std::nullopt, "/opt/Quorvan/client", false, false},
      {"stop with an unreadable image", &stop, &v4, 7, std::nullopt, false, false},
      {"prepare_update elevated elsewhere", &prepare, &v4, 7, "/tmp/updater", true, true},
      {"prepare_update not elevated in the folder", &prepare, &v4, 7, "/opt/Quorvan/client",
       false, false},
      {"prepare_update with an unreadable token", &prepare, &v4, 7, "/opt/Quorvan/client",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakeCallers callers;
    callers.owner = c.owner;
    callers.image = c.image;
    callers.elevated = c.elevated;
    EXPECT_EQ(check_v1_command_caller(*c.command, *c.peer, 47661, callers), c.admitted) << c.name;
  }
  FakeCallers callers;
  callers.owner = 7;
  callers.image = "/opt/Quorvan/client";
  ASSERT_TRUE(check_v1_command_caller(stop, v4, 47661, callers));
  EXPECT_EQ(callers.asked_port, 50000);
  EXPECT_EQ(callers.asked_server_port, 47661);
  callers.service = std::nullopt;
  EXPECT_FALSE(check_v1_command_caller(stop, v4, 47661, callers));
}

TEST(LocalCommandCaller, DirectoryKey) {
  EXPECT_EQ(executable_directory_key("/Opt/Quorvan/Svc.exe"), "/opt/quorvan");
  EXPECT_EQ(executable_directory_key("Svc.exe"), std::nullopt);
  EXPECT_EQ(executable_directory_key("/"), std::nullopt);
}

// A connection table of `rows` rows whose last row is the caller's connection (127.0.0.1:50000
// to port 47661, owner 4321); before read i it grows by growth[i] rows.
struct GrowingTable {
  std::size_t rows = 1;
  std::vector<std::size_t> growth;
  std::vector<std::size_t> buffers;  // the size of each buffer offered

  std::uint32_t operator()(std::vector<std::uint8_t>& buffer, std::uint32_t& needed) {
    if (buffers.size() < growth.size()) rows += growth[buffers.size()];
    buffers.push_back(buffer.size());
    const std::size_t size = 4 + rows * platform::kTcp4RowSize;
    if (buffer.size() < size) {
      needed = static_cast<std::uint32_t>(size + 2);  // not a whole number of 4-byte units
      return platform::kErrorInsufficientBuffer;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    base::store_le<std::uint32_t>(buffer.data(), static_cast<std::uint32_t>(rows));
    std::uint8_t* row = buffer.data() + 4 + (rows - 1) * platform::kTcp4RowSize;
    row[4] = 127, row[7] = 1;
    row[8] = 50000 >> 8, row[9] = 50000 & 0xFF;
    row[16] = 47661 >> 8, row[17] = 47661 & 0xFF;
    base::store_le<std::uint32_t>(row + 20, 4321);
    return 0;
  }
};

TEST(LocalCommandCaller, TheCallerIsFoundInATableThatGrowsBetweenReads) {
  V1CommandPeer v4{std::array<std::uint8_t, 4>{127, 0, 0, 1}, 50000};
  const auto find = [&](GrowingTable& table) {
    return find_local_api_caller(v4, std::ref(table), 47661);
  };
  GrowingTable small;  // fits the first 1,024 bytes
  EXPECT_EQ(find(small), 4321u);
  EXPECT_EQ(small.buffers, (std::vector<std::size_t>{1024}));

  GrowingTable growing{40, {50, 50, 50, 50}, {}};  // each retry finds more rows again
  EXPECT_EQ(find(growing), std::nullopt);
  ASSERT_EQ(growing.buffers.size(), 4u);
  // Each retry offers what the call asked for, cut to whole 4-byte units, plus 1,024 bytes.
  EXPECT_EQ(growing.buffers[1], (4 + 90 * platform::kTcp4RowSize + 2) / 4 * 4 + 1024);

  GrowingTable slower{40, {50, 50}, {}};  // needs two retries, then fits
  EXPECT_EQ(find(slower), 4321u);
  EXPECT_EQ(slower.buffers.size(), 3u);

  GrowingTable other;
  V1CommandPeer other_port{std::array<std::uint8_t, 4>{127, 0, 0, 1}, 50001};
  EXPECT_EQ(find_local_api_caller(other_port, std::ref(other), 47661), std::nullopt);
  EXPECT_EQ(find_local_api_caller(V1CommandPeer{std::nullopt, 50000}, std::ref(other), 47661),
            std::nullopt);
  EXPECT_TRUE(other.buffers.size() == 1);  // an IPv6 peer is not looked up
  const TcpOwnerTableRead failing = [](std::vector<std::uint8_t>&, std::uint32_t&) { return 5u; };
  EXPECT_EQ(find_local_api_caller(v4, failing, 47661), std::nullopt);
}

}  // namespace
}  // namespace quorvan::v1_client_service
