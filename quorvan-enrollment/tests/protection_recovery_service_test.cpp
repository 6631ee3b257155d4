// The Protection Recovery service: its start arguments, the worker's report of a pass, and the
// service under the service manager stopping with the code that tells its starter how it ended.

#include "quorvan_enrollment/recovery/protection_recovery_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "driver/native_codes.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_enrollment/recovery/recovery_entry.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "testing/rigs/recovery_driver.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using namespace std::chrono_literals;

TEST(ProtectionRecoveryArguments, TheServiceNameAloneOrWithTheRemovalWordExactly) {
  // An overlong word, far past the length of the one accepted. It must be refused like any other
  // unknown word.
  const std::string long_word(256, 'a');
  // The service's name comes first and must match in case, as must the optional word. A repeated
  // word, a stray trailing byte such as \xff and an empty list all give no mode, with no fallback
  // to plain.
  const struct {
    std::vector<std::string> arguments;
    std::optional<ProtectionRecoveryMode> mode;
  } cases[] = {
      {{"QuorvanProtectionRecovery"}, ProtectionRecoveryMode::plain},
      {{"QuorvanProtectionRecovery", "remove-protection"},
       ProtectionRecoveryMode::remove_protection},
      {{"QuorvanProtectionRecovery", "Remove-Protection"}, std::nullopt},
      {{"QuorvanProtectionRecovery", "remove-protection", "remove-protection"}, std::nullopt},
      {{"quorvanprotectionrecovery"}, std::nullopt},
      {{"QuorvanProtectionRecovery", long_word}, std::nullopt},
      {{"QuorvanProtectionRecovery", "remove-protection\xff"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protection_recovery_mode(c.arguments), c.mode)
        << (c.arguments.size() > 1 ? c.arguments[1] : "");
  }
}

// On a machine whose driver serves no device the pass cannot open its channel: Untrusted.
TEST(ProtectionRecoveryWorker, ReportsOnlyItsOwnPassAndEndsRefused) {
  test::TemporaryMachine machine;
  // The detail lives outside any single pass. The report expected below has a null detail, which
  // shows that the worker drops what was there before it started.
  migration::set_current_failure_detail("recovery_drain_running");  // an earlier pass's
  // The stop is never raised in this test, so the refusal comes from the missing device and not
  // from a request to stop.
  base::StopFlag::Sender running(false);
  auto stop = running.subscribe();
  std::ostringstream out;
  EXPECT_EQ(run_protection_recovery_worker(stop, ProtectionRecoveryMode::remove_protection, out),
            kRecoveryRefusedCode);
  EXPECT_EQ(out.str(),
            "{\"cleanup_complete\":false,\"detail\":null,\"error\":\"Untrusted\","
            "\"namespace_absent_verified\":false,"
            "\"recovery_state_retained\":true,\"rollback_authorized\":false,"
            "\"schema\":\"quorvan-public-recovery-error/1\",\"status\":\"pending_or_refused\"}\n");
}

// A stop asked for before the pass gets to the store ends it at its first checkpoint, after the
// driver's first snapshot: PendingOperation, and no store is opened (this machine has none, so
// opening one would fail otherwise).
TEST(ProtectionRecoveryPass, AStopBeforeTheStoreEndsThePassPendingWithoutTouchingIt) {
  test::TemporaryMachine machine;
  auto driver = std::make_shared<testing::RecoveryDriverState>();
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName),
                                           testing::recovery_driver_steps(driver, 1));
  ASSERT_TRUE(device.ok());
  // Created already raised, so the pass finds the stop at its first checkpoint and the result does
  // not depend on timing.
  base::StopFlag::Sender stopping(true);
  auto stop = stopping.subscribe();
  auto pass = run_protection_recovery(stop, ProtectionRecoveryMode::remove_protection);
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error().variant(), migration::MigrationError::Variant::PendingOperation);
  // The single request is the first snapshot. A second one would mean that the pass had gone on
  // beyond the checkpoint.
  EXPECT_EQ(driver->requests.size(), 1u);
  EXPECT_TRUE((*device)->deviations().empty());
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "ProgramData"));
}

TEST(ProtectionRecoveryService, FromAConsoleItPrintsTheDispatchErrorAndFails) {
  test::TemporaryMachine machine;
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> arguments = {"--recovery-service"};
  // A process that the service manager did not start cannot connect to it, and Windows reports
  // that as error 1063. The tool prints the code in its report and turns it into exit code 4.
  EXPECT_EQ(run_recovery_tool(arguments, out, err), 4);
  EXPECT_EQ(
      out.str(),
      "{\"cleanup_complete\":false,\"namespace_absent_verified\":false,"
      "\"rollback_authorized\":false,"
      "\"schema\":\"quorvan-gen2-recovery-service-dispatch-error/1\",\"windows_error\":1063}\n");
}

// One machine and service manager per start: a start waits for the process of the one before.
struct ManagedRecoveryService {
  ManagedRecoveryService() : manager(machine.root(), QUORVAN_SERVICE_MANAGER) {
    EXPECT_TRUE(manager.ready());
    auto client = platform::ServiceManagerClient::open();
    EXPECT_TRUE(client.ok());
    // Leaves scm empty. run_with checks for that and returns a default status, so a manager that
    // failed to start shows up as failed expectations and not as a crash.
    if (!client.ok()) return;
    scm.emplace(std::move(client.value()));
    platform::ServiceConfig config;
    config.binary_path = QUORVAN_RECOVERY_PROGRAM;
    config.arguments = {"--recovery-service"};
    EXPECT_TRUE(scm->create_service(kProtectionRecoveryServiceName, config).ok());
  }

  // Starts the service once and waits up to 30 seconds for it to stop, then hands back the final
  // status with its exit codes. After a failure it returns a default status and has already
  // recorded the expectation.
  platform::ServiceStatus run_with(const std::vector<std::string>& arguments) {
    if (!scm) return {};
    auto started = scm->start_service(kProtectionRecoveryServiceName, arguments);
    EXPECT_TRUE(started.ok()) << (started.ok() ? 0u : started.error().code);
    auto stopped =
        scm->wait_for_state(kProtectionRecoveryServiceName, platform::service::kStopped, 30s);
    EXPECT_TRUE(stopped.ok());
    return stopped.ok() ? stopped->status : platform::ServiceStatus{};
  }

  // The declaration order matters. The manager is built from the machine's root, so the machine
  // comes first, and destruction in reverse order closes the client, then ends the manager, then
  // removes the machine.
  test::TemporaryMachine machine;
  test::ManagerProcess manager;
  std::optional<platform::ServiceManagerClient> scm;
};

TEST(ProtectionRecoveryUnderManager, EachStartRunsOnePassAndStopsWithItsCode) {
  // These lists hold only what follows the service name, which the manager itself puts first. An
  // empty list is therefore a valid plain start: it reaches the pass and is refused there, because
  // no driver device exists. The last two are turned away for their arguments.
  const struct {
    std::vector<std::string> arguments;
    std::uint32_t code;
  } cases[] = {
      {{"remove-protection"}, kRecoveryRefusedCode},
      {{}, kRecoveryRefusedCode},
      {{"Remove-Protection"}, kRecoveryArgumentsRefusedCode},
      {{"remove-protection", "again"}, kRecoveryArgumentsRefusedCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no argument" : c.arguments[0]);
    ManagedRecoveryService service;
    const platform::ServiceStatus status = service.run_with(c.arguments);
    EXPECT_EQ(status.current_state, platform::service::kStopped);
    // 1066 is the Windows code saying that the service set its own error, so the starter has to
    // read the service-specific code. That second code separates a refused pass from refused
    // arguments.
    EXPECT_EQ(status.win32_exit_code, 1066u);
    EXPECT_EQ(status.service_specific_exit_code, c.code);
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
