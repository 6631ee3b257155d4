// The idle gate: its outcomes in their order, the earlier route service asked only through its
// own listener with its registered token, and the staged installer started with its switches
// (again without breaking away from a job that forbids it), at most twice a version.

#include "quorvan_update/staged_apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_update/route_service_idle.hpp"
#include "quorvan_update/updates_folder.hpp"
#include "support/installer_runs.hpp"
#include "support/signed_manifests.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
namespace service = platform::service;
using namespace std::chrono_literals;

using test::kThumbprint;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef-route";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The QuorvanRoute value "Environment": each entry and a terminating NUL in UTF-16LE, then one
// more NUL.
void set_route_environment(const fs::path& root, const std::vector<std::string>& entries) {
  std::vector<std::uint8_t> data;
  for (const auto& entry : entries) {
    for (char c : entry) data.insert(data.end(), {static_cast<std::uint8_t>(c), 0});
    data.insert(data.end(), {0, 0});
  }
  data.insert(data.end(), {0, 0});
  ASSERT_TRUE(platform::set_registry_value(root, "SYSTEM\\CurrentControlSet\\Services\\QuorvanRoute",
                                           "Environment", platform::registry::kRegMultiSz, data)
                  .ok());
}

using test::RunningCopy;

boost::asio::awaitable<bool> gate_once(UpdateEngine& engine) {
  co_await run_apply_step(engine);
  co_return true;
}

// One pass of the idle gate, run to its end.
void pass_gate(UpdateEngine& engine) { EXPECT_TRUE(testing::run_coroutine(gate_once(engine))); }

// A machine with the service manager, its Updates folder and a staged full installer 2.0.0
// (the tests' installer program, whose signer the engine takes as checked).
struct GateMachine {
  GateMachine() {
    environment.set("ProgramData", (machine.root() / "ProgramData").string());
    fs::create_directories(updates());
    installer = read_text(QUORVAN_FAKE_INSTALLER_PROGRAM);
    const fs::path staged_file = updates() / (digest() + ".exe");
    write_text(staged_file, installer);
    fs::permissions(staged_file, fs::perms::owner_exec, fs::perm_options::add);
    test::expect_installer_run(updates());
  }
  fs::path updates() const { return machine.root() / "ProgramData" / "Quorvan" / "Updates"; }
  std::string digest() const { return base::hex_encode(platform::sha256(installer)); }

  UpdateEngine open(std::uint32_t attempts = 0) {
    Persisted persisted;
    Staged& staged = persisted.staged.emplace();
    staged.version = "2.0.0";
    staged.sha256 = digest();
    staged.size = installer.size();
    staged.notes_url = "https://download.quorvan.com/notes/2.0.0";
    staged.thumbprints = {std::string(kThumbprint)};
    staged.expires_at = seconds_now() + 86'400;
    if (attempts != 0) persisted.attempts["2.0.0"] = attempts;
    write_text(updates() / "state.json", format_persisted(persisted));
    EngineSettings settings;
    settings.updates = updates();
    settings.manifest_base = parse_update_url("https://download.quorvan.com/download/updates/").value();
    settings.installed = *quorvan_enrollment::parse_semantic_version("1.0.11");
    settings.trusted_signer_thumbprints = {std::string(kThumbprint)};
    settings.signer_check = [](const fs::path&, std::span<const std::string>) {
      return base::Result<void>{};
    };
    settings.web_site_host = "quorvan.com";
    auto engine = open_engine(std::move(settings));
    EXPECT_TRUE(engine.ok()) << engine.error().message;
    return std::move(engine).value();
  }

  std::string installer_run() const { return test::installer_run(updates()); }
  std::string expected_run() const { return test::full_installer_run(updates()); }

  ::quorvan::test::TemporaryMachine machine;
  testing::ScopedEnvironment environment;
  ::quorvan::test::ManagerProcess manager{machine.root(), QUORVAN_SERVICE_MANAGER};
  std::string installer;
};

TEST(IdleGate, OutcomesInTheirOrder) {
  using O = GateOutcome;
  const struct {
    const char* name;
    GateFacts facts;
    GateOutcome expected;
  } cases[] = {
      // {client_only, attempts, requested, programs_running, route_idle}
      {"full: two starts fail whatever else", {false, 2, true, false, true}, O::failed},
      {"full: a game session is routed", {false, 1, true, false, false}, O::wait_game_session},
      {"full: idle, client closed", {false, 1, false, false, true}, O::apply},
      {"full: idle, client open, asked", {false, 0, true, true, true}, O::apply},
      {"full: idle, client open", {false, 0, false, true, true}, O::ready},
      {"client-only: two starts fail", {true, 3, false, false, true}, O::failed},
      {"client-only: nothing runs", {true, 1, false, false, false}, O::apply},
      {"client-only: running, asked", {true, 0, true, true, true}, O::wait_client_exit},
      {"client-only: running", {true, 0, false, true, true}, O::ready},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_gate_outcome(c.facts), c.expected) << c.name;
  }
}

TEST(IdleGate, AFullInstallerWaitsForTheOpenClientUntilAskedThenStartsOnce) {
  GateMachine m;
  ASSERT_TRUE(m.manager.ready());
  RunningCopy client(m.machine.root() / "client", "QuorvanClient.exe");
  UpdateEngine engine = m.open();
  // QuorvanRoute is not installed: no game session can be routed.
  pass_gate(engine);
  auto status = read_status(m.updates());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->phase, UpdatePhase::ready);
  EXPECT_EQ(status->message, std::nullopt);
  // The same outcome again writes nothing.
  const auto written = inode_of(m.updates() / "status.json");
  pass_gate(engine);
  EXPECT_EQ(inode_of(m.updates() / "status.json"), written);

  engine.status.apply_requested = true;
  pass_gate(engine);
  EXPECT_EQ(m.installer_run(), m.expected_run());
  EXPECT_EQ(read_status(m.updates())->phase, UpdatePhase::installing);
  EXPECT_EQ(parse_persisted(read_text(m.updates() / "state.json")).attempts.at("2.0.0"), 1u);
  EXPECT_NE(read_text(m.updates() / "updater.log").find(" installing 2.0.0\n"), std::string::npos);
  // While it installs the gate leaves it alone.
  pass_gate(engine);
  EXPECT_EQ(engine.persisted.attempts.at("2.0.0"), 1u);
}

TEST(IdleGate, TheInstallerStartsWithoutBreakawayWhereTheJobForbidsIt) {
  const struct {
    const char* fault;
    bool starts;
  } cases[] = {{"CreateProcessW.breakaway", true}, {"CreateProcessW", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    GateMachine m;
    ASSERT_TRUE(m.manager.ready());
    ASSERT_TRUE(platform::set_injected_fault(m.machine.root(), c.fault, 5).ok());
    UpdateEngine engine = m.open();
    engine.status.apply_requested = true;
    pass_gate(engine);
    const auto status = read_status(m.updates());
    ASSERT_TRUE(status.ok());
    if (c.starts) {
      EXPECT_EQ(m.installer_run(), m.expected_run());
      EXPECT_EQ(status->phase, UpdatePhase::installing);
      continue;
    }
    EXPECT_EQ(status->phase, UpdatePhase::failed);
    EXPECT_EQ(status->message, "The update couldn't start. Quorvan will try again.");
    EXPECT_NE(read_text(m.updates() / "updater.log")
                  .find(" install did not start: starting the installer: " +
                        platform::Win32Error{5}.display() + "\n"),
              std::string::npos);
    // The start was counted: the second failure ends the version.
    pass_gate(engine);
    EXPECT_EQ(engine.persisted.attempts.at("2.0.0"), 2u);
    pass_gate(engine);
    EXPECT_EQ(read_status(m.updates())->message,
              "This update didn't install. Download the latest Quorvan from quorvan.com.");
    EXPECT_EQ(engine.persisted.attempts.at("2.0.0"), 2u);
  }
}

TEST(RouteServiceToken, OnlyTheFirstEntryNamingAGoodFileGivesIt) {
  ::quorvan::test::TemporaryMachine machine;
  const fs::path good = machine.root() / "ipc.token";
  write_text(good, "  " + std::string(kToken) + "\r\n");
  const fs::path short_file = machine.root() / "short.token";
  write_text(short_file, " " + std::string(31, 'a') + " ");
  const fs::path long_file = machine.root() / "long.token";
  write_text(long_file, std::string(4097, 'a'));
  const fs::path not_utf8 = machine.root() / "latin1.token";
  write_text(not_utf8, std::string(40, 'a') + "\xE9");
  const std::string entry = "ZILO_IPC_TOKEN_FILE=";
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::optional<std::string> token;
  } cases[] = {
      {"trimmed", {"OTHER=1", entry + good.string()}, std::string(kToken)},
      {"31 bytes", {entry + short_file.string()}, std::nullopt},
      {"4,097 bytes", {entry + long_file.string()}, std::nullopt},
      {"not UTF-8", {entry + not_utf8.string()}, std::nullopt},
      {"relative path", {"ZILO_IPC_TOKEN_FILE=ipc.token"}, std::nullopt},
      {"first entry only", {entry + short_file.string(), entry + good.string()}, std::nullopt},
      {"other letter case", {"zilo_ipc_token_file=" + good.string()}, std::nullopt},
      {"no entry", {"ZILO_IPC_TOKEN=" + std::string(kToken)}, std::nullopt},
  };
  EXPECT_EQ(read_route_service_token(), std::nullopt);  // no value at all
  for (const auto& c : cases) {
    set_route_environment(machine.root(), c.entries);
    EXPECT_EQ(read_route_service_token(), c.token) << c.name;
  }
}

TEST(RouteServiceIdle, OnlyTheServiceItselfIsAskedAndOnlyIdleIsIdle) {
  GateMachine m;
  ASSERT_TRUE(m.manager.ready());
  const fs::path root = m.machine.root();
  EXPECT_TRUE(testing::run_coroutine(route_service_is_idle()));  // not installed

  auto scm = platform::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  platform::ServiceConfig config;
  config.binary_path = QUORVAN_ROUTE_STANDIN_PROGRAM;
  ASSERT_TRUE(scm->create_service(kRouteServiceName, config).ok());
  EXPECT_TRUE(testing::run_coroutine(route_service_is_idle()));  // stopped
  write_text(root / "ipc.token", std::string(kToken) + "\n");
  write_text(root / "route-standin.token", kToken);
  set_route_environment(root, {"ZILO_IPC_TOKEN_FILE=" + (root / "ipc.token").string()});
  write_text(root / "route-standin.reply", R"({"state":"idle"})");
  ASSERT_TRUE(scm->start_service(kRouteServiceName).ok());
  ASSERT_TRUE(scm->wait_for_state(kRouteServiceName, service::kRunning, 30s).ok());
  const auto port = static_cast<std::uint16_t>(std::stoul(read_text(root / "route-standin.port")));

  const struct {
    const char* reply;
    bool idle;
  } replies[] = {
      {R"({"active":false,"state":"idle"})", true},
      {R"({"state":"routing"})", false},
      {R"({"state":"Idle"})", false},
      {R"(["idle"])", false},
      {R"({"state":true})", false},
      {R"({"state":"idle"} trailing)", false},
  };
  for (const auto& r : replies) {
    write_text(root / "route-standin.reply", r.reply);
    EXPECT_EQ(testing::run_coroutine(route_service_is_idle(port)), r.idle) << r.reply;
  }
  // A token the service does not take is refused (401): not idle.
  write_text(root / "route-standin.reply", R"({"state":"idle"})");
  write_text(root / "ipc.token", std::string(kToken) + "-other");
  EXPECT_FALSE(testing::run_coroutine(route_service_is_idle(port)));
  write_text(root / "ipc.token", kToken);

  // Another process listening where the service should: it is never sent the token.
  testing::FixtureBackend impostor(testing::FixtureScheme::http);
  impostor.route("POST", "/v1/command", [](const testing::FixtureRequest&) {
    testing::FixtureResponse r;
    r.body = R"({"state":"idle"})";
    return r;
  });
  EXPECT_FALSE(testing::run_coroutine(route_service_is_idle(impostor.port())));
  EXPECT_EQ(impostor.requests_served(), 0u);
  // The same listener is asked once it is the process named.
  EXPECT_TRUE(testing::run_coroutine(
      route_service_answers_idle(static_cast<std::uint32_t>(::getpid()), impostor.port(),
                                 std::string(kToken))));
  EXPECT_EQ(impostor.requests_served(), 1u);

  // A routed game session holds a full installer back.
  write_text(root / "route-standin.reply", R"({"state":"routing"})");
  UpdateEngine engine = m.open();
  engine.settings.route_command_port = port;
  engine.status.apply_requested = true;
  pass_gate(engine);
  auto status = read_status(m.updates());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->phase, UpdatePhase::waiting_for_idle);
  EXPECT_EQ(status->message, "The update installs when your game session ends.");
  EXPECT_EQ(engine.persisted.attempts.count("2.0.0"), 0u);

  ASSERT_TRUE(scm->stop_service(kRouteServiceName).ok());
  ASSERT_TRUE(scm->wait_for_state(kRouteServiceName, service::kStopped, 30s).ok());
  EXPECT_TRUE(testing::run_coroutine(route_service_is_idle(port)));
}

}  // namespace
}  // namespace quorvan::quorvan_update
