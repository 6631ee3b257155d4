// A removal run by the Boundary folder's own recovery program on a machine root installed the
// way the product installs itself (release record, signed members, committed store, driver
// package in the driver store), with the product's five services registered under the service
// manager: everything is proved, the route service is held and stopped, and
// the recovery service runs once with "remove-protection". Where no driver serves its device the
// pass records no drain, so the removal finds no removal record after it and is refused with
// Evidence, the route service left stopped and held as a removal under way leaves it.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/native_codes.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/model/user_interaction.hpp"
#include "quorvan_enrollment/installer/installation_abandon.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/leftover_entries.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"
#include "testing/machine/machine_identity.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/rigs/recovery_driver.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace m = quorvan::migration;
namespace svc = platform::service;
using namespace std::chrono_literals;

// Only a demo build's anchor has its private halves at hand to install a root for.
#ifdef QUORVAN_DEMO_ANCHOR_DIR

class FullRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    // The driver's image a program that loads, as the route service's start loads it first.
    std::vector<std::string> install{"--route-service", QUORVAN_RUNTIME_PIPE_SERVICE,
                                     "--demo-anchor", QUORVAN_DEMO_ANCHOR_DIR,
                                     "--install-layout", QUORVAN_INSTALL_LAYOUT,
                                     "--recovery-program", QUORVAN_RECOVERY_PROGRAM,
                                     "--driver-program", QUORVAN_TEST_SERVICE};
    for (const std::string& extra : extra_install_arguments()) install.push_back(extra);
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT, install), 0);
    // What Windows brings: the servicing library, through which the removal reads the driver
    // store, and an in-box package in that store besides the product's.
    {
      namespace fs = std::filesystem;
      const fs::path windows = machine_.root() / "Windows";
      const fs::path in_box = windows / "System32" / "DriverStore" / "FileRepository" /
                              "machine.inf_amd64_1";
      fs::create_directories(in_box);
      fs::create_directories(windows / "INF");
      std::ofstream(windows / "System32" / "DismApi.dll")
          << "DismInitialize\nDismShutdown\nDismOpenSession\nDismCloseSession\nDismGetDrivers\n"
             "DismGetDriverInfo\nDismDelete\n";
      const std::string inf =
          "[Version]\nClass=System\nProvider=Microsoft\nDriverVer=06/21/2006,10.0.1.0\n";
      std::ofstream(in_box / "machine.inf") << inf;
      std::ofstream(windows / "INF" / "machine.inf") << inf;
      std::ofstream(windows / "INF" / "machine.pnf") << "machine.inf_amd64_1/machine.inf";
    }
    daemon_.emplace(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    // The installer's driver step, and the driver service kept from other users as Windows does.
    auto driver = m::install_driver_package();
    ASSERT_TRUE(driver.ok()) << driver.error().debug();
    ASSERT_TRUE(driver->success);
    auto registered = client_->query_service_config(m::kDriverServiceName);
    ASSERT_TRUE(registered.ok());
    registered->security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    ASSERT_TRUE(client_->change_service_config(m::kDriverServiceName, registered.value()).ok());
    ASSERT_EQ(::chmod(registered->binary_path.c_str(), 0755), 0);
    auto manager = m::open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(m::ensure_runtime_service(manager.value(), m::kRouteServiceKind).ok());
    ASSERT_TRUE(m::ensure_runtime_service(manager.value(), m::kRecoveryServiceKind).ok());
    ASSERT_TRUE(m::configure_route_service_failure_actions(manager.value()).ok());
    // The updater and the Install Resume service, registered as the installation leaves them.
    auto updater = m::create_updater_service();
    ASSERT_TRUE(updater.ok()) << updater.error().debug();
    platform::ServiceConfig resume;
    resume.binary_path = recovery_program();
    resume.arguments = {"--install-resume-service"};
    resume.start_type = svc::kAutoStart;
    resume.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x5;;;BU)";
    ASSERT_TRUE(client_->create_service(m::kInstallResumeServiceName, resume).ok());
    auto store = m::open_protected_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    ASSERT_TRUE(m::start_route_service_and_wait(store.value()).ok());
    // The driver the route service's start loaded ends by itself, so that each case starts the
    // driver it needs: none for a removal of a driver not loaded.
    end_driver();
    if (HasFatalFailure()) return;
    // The recovery service's start loads it again; it then refuses its stop (1052) as a driver
    // that cannot be unloaded before a restart.
    ASSERT_TRUE(set_driver_unloadable(false));
  }

  // The driver stopped, and its process gone: the manager answers a wait for it to run with
  // "not started".
  void end_driver() {
    auto status = client_->query_service_status(m::kDriverServiceName);
    ASSERT_TRUE(status.ok());
    if (status->status.current_state != svc::kStopped) {
      ASSERT_TRUE(client_->stop_service(m::kDriverServiceName).ok());
      ASSERT_TRUE(client_->wait_for_state(m::kDriverServiceName, svc::kStopped, 30s).ok());
    }
    auto gone = client_->wait_for_state(m::kDriverServiceName, svc::kRunning, 60s);
    ASSERT_FALSE(gone.ok());
    ASSERT_EQ(gone.error().code, platform::win32::kServiceNotActive);
  }

  bool set_driver_unloadable(bool unloadable) const {
    return platform::set_injected_fault(machine_.root(),
                                        "ControlService." + std::string(m::kDriverServiceName),
                                        unloadable ? std::nullopt
                                                   : std::optional<std::uint32_t>(1052))
        .ok();
  }

  virtual std::vector<std::string> extra_install_arguments() const { return {}; }

  // The Boundary folder's recovery program.
  static std::string recovery_program() {
    auto boundary = m::gen2_boundary_dir();
    return boundary.ok() ? (boundary.value() / "QuorvanRecovery.exe").string() : std::string();
  }

  // The driver's device, served for one drain and reading the boot witness the removal made for
  // this boot, as in a boot where the driver runs; the state records what the removal asked:
  // a first snapshot, the driver's boot asked twice as it is recorded, the snapshot before the
  // removal intent, then the drain (refused once) and its confirmation.
  struct DrainedDriver {
    std::shared_ptr<testing::RecoveryDriverState> state;
    base::Result<std::unique_ptr<testing::FakeDevice>> device;
  };
  static DrainedDriver serve_drained_driver() {
    auto state = std::make_shared<testing::RecoveryDriverState>();
    state->retries = 1;
    state->witness = [] {
      auto witness = m::ensure_boot_witness(false);
      return witness.ok() ? m::boot_identity_bytes(witness->identity()) : m::Id16{};
    };
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName),
                                             testing::recovery_driver_steps(state, 7));
    return {state, std::move(device)};
  }

  // "--remove-protection" with the driver's device served for one drain.
  static test::ProgramOutput remove_with_drained_driver() {
    auto served = serve_drained_driver();
    if (!served.device.ok()) return {};
    return test::run_program_output({recovery_program(), "--remove-protection"});
  }

  // A REG_SZ value under the user's RunOnce key, its keys made as needed.
  static void set_user_run_once(std::string_view name, std::string_view command) {
    platform::RegistryKey key = platform::RegistryKey::current_user();
    for (std::string_view part : {"Software", "Microsoft", "Windows", "CurrentVersion", "RunOnce"}) {
      auto next = platform::reg_create_key(key, part, 0, 0, nullptr);
      ASSERT_TRUE(next.ok()) << part;
      key = std::move(next->key);
    }
    std::vector<std::uint8_t> units;
    for (char c : command) units.insert(units.end(), {static_cast<std::uint8_t>(c), 0});
    units.insert(units.end(), {0, 0});
    ASSERT_TRUE(platform::reg_set_value(key, name, platform::registry::kRegSz, units).ok());
  }

  // The store's journal moved on from the committed install to the removal's cleanup phase, and
  // with `record_removal` the removal recorded, as the recovery service's drain records them.
  void leave_committed_install(bool record_removal) {
    auto store = m::open_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    const m::Journal current = store->slots().ledger.tail;
    auto clean = m::enter_clean_gen2(current, m::binding_of(current), true);
    ASSERT_TRUE(clean.ok()) << clean.error().debug();
    ASSERT_TRUE(m::check_journal_successor(store.value(), current, clean.value()).ok());
    if (record_removal) {
      ASSERT_TRUE(m::record_removal_intent(store.value(), m::Digest32{1}, 0).ok());
    }
  }

  test::TemporaryMachine machine_;
  std::optional<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
};

TEST_F(FullRemoval, TheRouteServiceIsStoppedAndTheRecoveryServiceDrainsBeforeTheRecordIsRead) {
  auto boundary = m::gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  const std::string program = (boundary.value() / "QuorvanRecovery.exe").string();
  auto removal = test::run_program_output({program, "--remove-protection"});
  EXPECT_EQ(removal.status, 4) << removal.output;
  EXPECT_NE(removal.output.find("\"error\":\"Evidence\""), std::string::npos) << removal.output;
  EXPECT_NE(removal.output.find("\"status\":\"refused\""), std::string::npos) << removal.output;

  auto route = client_->query_service_status(m::kRouteServiceName);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->status.current_state, svc::kStopped);
  auto route_config = client_->query_service_config(m::kRouteServiceName);
  ASSERT_TRUE(route_config.ok());
  EXPECT_TRUE(route_config->failure_actions.empty());  // held, so it is not restarted
  EXPECT_EQ(test::service_starts(*client_, m::kRouteServiceName),
            std::vector<std::string>{"started"});

  // The recovery program ran as the service, once, and its pass recorded nothing.
  EXPECT_EQ(test::service_starts(*client_, m::kRecoveryServiceName),
            std::vector<std::string>{"started remove-protection"});
  auto recovery = client_->query_service_status(m::kRecoveryServiceName);
  ASSERT_TRUE(recovery.ok());
  EXPECT_EQ(recovery->status.current_state, svc::kStopped);
  EXPECT_EQ(recovery->status.win32_exit_code, platform::win32::kServiceSpecificError);
  EXPECT_EQ(recovery->status.service_specific_exit_code, 4u);

  // The store is the committed install still: nothing was recorded for the removal, so there
  // is none to continue.
  auto store = m::open_protected_install_store();
  EXPECT_TRUE(store.ok()) << store.error().debug();
  auto continuation = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(continuation.status, 4) << continuation.output;
  EXPECT_NE(continuation.output.find("\"error\":\"Evidence\""), std::string::npos)
      << continuation.output;
}

// With the driver's device served, the recovery service's pass drains it: three snapshots, the
// journal carried into the boot the driver witnessed, the removal recorded under the namespace
// proof and bound, a drain the driver first asks to retry, then the confirming drain, recorded
// as the removal's acknowledged drain. The retirement then begins from the recorded drain: the
// services are disabled and, the driver refusing its unload, a restart is asked for.
// After the restart the continuation removes the driver package and deletes every product
// service, and a further continuation finds the removal done without doing anything again.
TEST_F(FullRemoval, TheRecoveryServiceDrainsTheDriverAndARestartLaterCompletesTheRemoval) {
  auto served = serve_drained_driver();
  ASSERT_TRUE(served.device.ok());
  const auto& driver = served.state;
  const std::string program = recovery_program();
  ASSERT_FALSE(program.empty());
  auto removal = test::run_program_output({program, "--remove-protection"});
  EXPECT_EQ(removal.status, 3010 % 256) << removal.output;
  EXPECT_NE(removal.output.find("\"status\":\"restart_required\""), std::string::npos)
      << removal.output;
  // The unload was allowed and tried, and the driver, which cannot be unloaded, refused its stop.
  EXPECT_NE(removal.output.find("\"unload\":{\"attempted\":true,\"outcome\":"
                                "\"driver_unload_refused_1052\",\"waited_ms\":0}"),
            std::string::npos)
      << removal.output;
  EXPECT_TRUE((*served.device)->deviations().empty());
  EXPECT_EQ(test::service_starts(*client_, m::kRecoveryServiceName),
            std::vector<std::string>{"started remove-protection"});

  ASSERT_EQ(driver->requests.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(driver->requests[i].fence, i >= 4) << i;
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  const m::Journal& current = reading->current;
  EXPECT_EQ(current.phase, m::JournalPhase::await_restart);
  ASSERT_TRUE(current.removal);
  EXPECT_EQ(current.removal->namespace_digest, m::compute_recovery_namespace_proof());
  ASSERT_TRUE(current.removal->native_drain);
  const m::NativeDrainData& drain = *current.removal->native_drain;
  EXPECT_EQ(drain.installation, reading->installation);
  EXPECT_EQ(drain.boot, driver->witness());
  EXPECT_EQ(current.boot, driver->witness());
  EXPECT_EQ(drain.driver, driver->driver_instance);
  EXPECT_EQ(drain.policy_floor, driver->floor);
  ASSERT_TRUE(drain.retirement);
  EXPECT_EQ(drain.retirement->stage, m::RetirementStage::await_driver_restart);
  ASSERT_TRUE(drain.retirement->package);
  // The driver was asked to drain exactly the removal recorded.
  const driver::RecoveryRecord& fence = driver->requests.back();
  EXPECT_EQ(fence.installation, reading->installation);
  EXPECT_EQ(fence.binding_digest, current.removal->namespace_digest);
  EXPECT_EQ(fence.binding_identity, current.removal->attempt);
  EXPECT_EQ(fence.ceiling, current.removal->generation);
  // Every product service is disabled until the restart.
  for (std::string_view name : {m::kRouteServiceName, m::kRecoveryServiceName,
                                m::kUpdaterServiceName, m::kDriverServiceName,
                                m::kInstallResumeServiceName}) {
    auto config = client_->query_service_config(name);
    ASSERT_TRUE(config.ok()) << name;
    EXPECT_EQ(config->start_type, svc::kDisabled) << name;
  }

  // Before the restart, a continuation only asks for it again.
  auto early = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(early.status, 3010 % 256) << early.output;
  auto unchanged = m::read_install_store();
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->current, current);

  // The restart: the disabled route service stays stopped, and at sign-in the user's RunOnce
  // command runs once and is gone.
  const std::string run_once = "\"" + program + "\" --status";
  set_user_run_once("QuorvanStatusOnce", run_once);
  auto restart = test::run_program_output({QUORVAN_SIM_RESTART});
  ASSERT_EQ(restart.status, 0) << restart.output;
  EXPECT_NE(restart.output.find("RunOnce quorvanstatusonce ended with 0"), std::string::npos)
      << restart.output;
  EXPECT_EQ(test::run_program_output({QUORVAN_SIM_RESTART}).output, "");
  auto route_after = client_->query_service_status(m::kRouteServiceName);
  ASSERT_TRUE(route_after.ok());
  EXPECT_EQ(route_after->status.current_state, svc::kStopped);
  auto after = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_NE(after.output.find("\"cleanup_complete\":true"), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("\"status\":\"removed\""), std::string::npos) << after.output;
  for (std::string_view name : {m::kRouteServiceName, m::kRecoveryServiceName,
                                m::kUpdaterServiceName, m::kDriverServiceName,
                                m::kInstallResumeServiceName}) {
    EXPECT_FALSE(client_->query_service_config(name).ok()) << name << " is still registered";
  }
  const std::string published = drain.retirement->package->published_inf;
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "Windows" / "INF" / published));
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::path(drain.retirement->package->original_inf).parent_path()));
  auto removed = m::read_install_store();
  ASSERT_TRUE(removed.ok()) << removed.error().debug();
  EXPECT_EQ(removed->current.phase, m::JournalPhase::removed);

  // Done is done: a further run reports it and commits nothing.
  auto again = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(again.status, 0) << again.output;
  auto same = m::read_install_store();
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->current, removed->current);
}

// Asked again with "--remove-protection" after the restart, the recovery program goes on from the
// removal the store records: no second drain (the driver is asked nothing more), the services
// found stopped after the restart are only deleted, and the removal ends.
TEST_F(FullRemoval, ASecondRemovalAfterTheRestartGoesOnFromTheRecordedRemoval) {
  auto served = serve_drained_driver();
  ASSERT_TRUE(served.device.ok());
  const std::string program = recovery_program();
  ASSERT_FALSE(program.empty());
  auto first = test::run_program_output({program, "--remove-protection"});
  ASSERT_EQ(first.status, 3010 % 256) << first.output;
  ASSERT_EQ(test::service_starts(*client_, m::kRecoveryServiceName),
            std::vector<std::string>{"started remove-protection"});
  const std::size_t drained = served.state->requests.size();
  auto restart = test::run_program_output({QUORVAN_SIM_RESTART});
  ASSERT_EQ(restart.status, 0) << restart.output;
  const std::string_view services[] = {m::kRouteServiceName, m::kRecoveryServiceName,
                                       m::kUpdaterServiceName, m::kDriverServiceName,
                                       m::kInstallResumeServiceName};
  for (std::string_view name : services) {
    auto status = client_->query_service_status(name);
    ASSERT_TRUE(status.ok()) << name;
    EXPECT_EQ(status->status.current_state, svc::kStopped) << name;
  }

  auto second = test::run_program_output({program, "--remove-protection"});
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("\"status\":\"removed\""), std::string::npos) << second.output;
  EXPECT_EQ(served.state->requests.size(), drained);
  for (std::string_view name : services) {
    EXPECT_FALSE(client_->query_service_config(name).ok()) << name << " is still registered";
  }
  auto removed = m::read_install_store();
  ASSERT_TRUE(removed.ok()) << removed.error().debug();
  EXPECT_EQ(removed->current.phase, m::JournalPhase::removed);
}

// The files of the machine root by their paths below it, with their bytes, but for the desktop's
// boxes and the service manager's sockets and logs.
std::map<std::string, std::string> machine_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    if (!entry.is_regular_file() || name.starts_with("desktop/") ||
        name.starts_with("services/") || name == "manager.out") {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// `command` run with the removal's confirmation box answered No: 1602 after that one box, no
// report, and the installation as it was, its route service still running the same process, the
// recovery service never started, and the store's record and every file of the machine root (its
// registry's among them) unchanged.
void expect_declined_at_the_box(const std::filesystem::path& root,
                                platform::ServiceManagerClient& client,
                                const std::vector<std::string>& command) {
  auto route_before = client.query_service_status(m::kRouteServiceName);
  ASSERT_TRUE(route_before.ok());
  ASSERT_EQ(route_before->status.current_state, svc::kRunning);
  auto store_before = m::read_install_store();
  ASSERT_TRUE(store_before.ok()) << store_before.error().debug();
  const auto files_before = machine_files(root);
  ASSERT_TRUE(files_before.contains("ProgramData/Quorvan/Gen2/Boundary/QuorvanRecovery.exe"));
  std::filesystem::create_directories(root / "desktop");
  std::ofstream(root / "desktop" / "answers") << "7\n";  // No

  auto declined = test::run_program_output(command);
  EXPECT_EQ(declined.status, 1602 % 256) << declined.output;
  EXPECT_EQ(declined.output.find("schema"), std::string::npos) << declined.output;
  const auto shown = platform::shown_messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("Remove Quorvan from this PC?", 0), 0u) << shown[0].text;

  auto route_after = client.query_service_status(m::kRouteServiceName);
  ASSERT_TRUE(route_after.ok());
  EXPECT_EQ(route_after->status.current_state, svc::kRunning);
  EXPECT_EQ(route_after->process_id, route_before->process_id);
  EXPECT_TRUE(test::service_starts(client, m::kRecoveryServiceName).empty());
  auto store_after = m::read_install_store();
  ASSERT_TRUE(store_after.ok()) << store_after.error().debug();
  EXPECT_EQ(store_after->current, store_before->current);
  const auto files_after = machine_files(root);
  for (const auto& [name, bytes] : files_after) {
    const auto was = files_before.find(name);
    EXPECT_TRUE(was != files_before.end() && was->second == bytes) << name << " changed";
  }
  for (const auto& [name, bytes] : files_before) {
    EXPECT_TRUE(files_after.contains(name)) << name << " is gone";
  }
}

// The uninstaller's elevated hand-off declined at the confirmation box.
TEST_F(FullRemoval, AnUninstallDeclinedAtTheBoxGives1602AndChangesNothing) {
  expect_declined_at_the_box(machine_.root(), *client_, {recovery_program(), "--uninstall-launched"});
}

// The installation's own uninstaller, as the Apps list starts it: the build's program in the
// install folder, signed by the release's publisher, whose root the machine trusts, and the
// Uninstall entry that names it.
class FullRemovalFromTheAppsList : public FullRemoval {
 protected:
  FullRemovalFromTheAppsList() {
    std::ofstream(publisher_file()) << publisher_.to_pem();
  }
  void SetUp() override {
    FullRemoval::SetUp();
    if (HasFatalFailure()) return;
    std::ifstream in(QUORVAN_UNINSTALLER_PROGRAM, std::ios::binary);
    const std::string program(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(program.empty());
    auto folder = m::product_install_dir();
    ASSERT_TRUE(folder.ok());
    std::filesystem::create_directories(folder.value());
    std::filesystem::permissions(folder.value(), std::filesystem::perms(0755));
    uninstaller_ = folder.value() / "QuorvanUninstall.exe";
    std::ofstream(uninstaller_, std::ios::binary) << program;
    std::filesystem::permissions(uninstaller_, std::filesystem::perms(0755));
    std::ofstream(platform::signature_path_of(uninstaller_), std::ios::binary)
        << publisher_.sign_detached_timestamped(program);
    auto roots = platform::publisher_roots_path();
    ASSERT_TRUE(roots.ok());
    std::ofstream(roots.value()) << publisher_.root_pem();
    ASSERT_TRUE(m::write_uninstall_entry("1.0.11", true).ok());
    // The user's RunOnce key, which every Windows has and the model makes on first use.
    platform::RegistryKey key = platform::RegistryKey::current_user();
    for (std::string_view name : {"Software", "Microsoft", "Windows", "CurrentVersion", "RunOnce"}) {
      auto next = platform::reg_create_key(key, name, 0, 0, nullptr);
      ASSERT_TRUE(next.ok()) << name;
      key = std::move(next->key);
    }
  }
  std::vector<std::string> extra_install_arguments() const override {
    return {"--uninstall-program", QUORVAN_UNINSTALLER_PROGRAM, "--publisher",
            publisher_file().string()};
  }
  std::filesystem::path publisher_file() const { return machine_.root() / "publisher.pem"; }

  testing::TestPublisher publisher_{"Quorvan Demo Publisher"};
  std::filesystem::path uninstaller_;
};

// Declined at the box the removal is the tool's 1602, and the uninstaller takes back the
// continuation it wrote for it: the machine is as it was.
TEST_F(FullRemovalFromTheAppsList, AnUninstallDeclinedAtTheBoxGives1602AndChangesNothing) {
  expect_declined_at_the_box(machine_.root(), *client_, {uninstaller_.string()});
}

// Once the installed build's own recovery tool has removed it, the installer gives up what it
// leaves: the give-up recorded, the deployment and the store's files removed, and a machine left
// that holds nothing the installer does not know.
TEST_F(FullRemoval, WhatACompletedRemovalLeavesIsGivenUpToACleanMachine) {
  {
    auto served = serve_drained_driver();
    ASSERT_TRUE(served.device.ok());
    auto removal = test::run_program_output({recovery_program(), "--remove-protection"});
    ASSERT_EQ(removal.status, 3010 % 256) << removal.output;
  }
  ASSERT_EQ(test::run_program({QUORVAN_SIM_RESTART}), 0);
  const std::string program = recovery_program();
  auto removed = test::run_program_output({program, "--continue-removal"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  const m::ExistingInstallation left = m::observe_existing_installation();
  ASSERT_TRUE(std::holds_alternative<m::existing::Stored>(left));
  EXPECT_EQ(std::get<m::existing::Stored>(left).removal, 2);

  // The leftover check's inventory reads the machine's identity.
  ASSERT_TRUE(testing::lay_down_machine_identity(machine_.root()));
  m::set_current_failure_detail({});
  const m::PublicRetirementOutcome outcome = continue_installation_abandon();
  ASSERT_EQ(outcome.kind, m::PublicRetirementOutcome::Kind::done)
      << (outcome.error ? outcome.error->debug() : "") << " " << m::current_failure_detail();
  EXPECT_EQ(outcome.result, m::RetirementResult::replaced);
  namespace fs = std::filesystem;
  const fs::path product = machine_.root() / "ProgramData" / "Quorvan";
  EXPECT_FALSE(fs::exists(product / "Gen2"));
  for (const auto& entry : fs::directory_iterator(product / "Installer-Gen2")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("superseded-") || name == "PublicInstallEvidence" ||
                name == "PublicRemovalEvidence")
        << name;
  }
  auto programs = program_files_install_dir();
  ASSERT_TRUE(programs.ok());
  EXPECT_FALSE(fs::exists(*programs));
  EXPECT_TRUE(m::verify_no_leftover_entries(true).ok()) << m::current_failure_detail();
  EXPECT_TRUE(std::holds_alternative<m::existing::Absent>(m::observe_existing_installation()));
}

// A continuation stopped at any of its file writes, as a crash or a power loss would stop it,
// and started again (after a restart when it asks for one) ends with the removal done: each run
// goes on from what the ledger committed, and the driver package is uninstalled at most once a
// boot.
TEST_F(FullRemoval, AContinuationStoppedAtEachWriteInTurnStillEndsRemoved) {
  auto served = serve_drained_driver();
  ASSERT_TRUE(served.device.ok());
  const std::string program = recovery_program();
  ASSERT_FALSE(program.empty());
  auto removal = test::run_program_output({program, "--remove-protection"});
  ASSERT_EQ(removal.status, 3010 % 256) << removal.output;
  // A restart, and the new boot's witness made before the runs (a run stopped while making it
  // leaves a witness that proves nothing until the next restart).
  auto restart = [&] {
    end_driver();  // the driver the recovery service's start loaded ends with the machine
    if (HasFatalFailure()) return;
    ASSERT_TRUE(platform::simulate_restart(machine_.root()).ok());
    ASSERT_TRUE(m::ensure_boot_witness(true).ok());
  };
  restart();
  if (HasFatalFailure()) return;

  int stopped = 0;
  int restarts = 0;
  test::ProgramOutput run;
  for (int step = 1; step < 400; ++step) {
    run = test::run_program_output(
        {program, "--continue-removal"},
        {std::string(platform::kFileFaultStopEnvironment) + "=" + std::to_string(step)});
    if (run.status == platform::kFileFaultStopStatus) {
      ++stopped;
      continue;
    }
    if (run.status != 3010 % 256) break;
    ASSERT_LT(++restarts, 4) << run.output;
    restart();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(stopped, 3);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"status\":\"removed\""), std::string::npos) << run.output;
  for (std::string_view name : {m::kRouteServiceName, m::kRecoveryServiceName,
                                m::kDriverServiceName}) {
    EXPECT_FALSE(client_->query_service_config(name).ok()) << name << " is still registered";
  }
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  EXPECT_EQ(reading->current.phase, m::JournalPhase::removed);
  ASSERT_TRUE(reading->current.removal && reading->current.removal->native_drain &&
              reading->current.removal->native_drain->retirement);
  const m::Retirement& retirement = *reading->current.removal->native_drain->retirement;
  EXPECT_EQ(retirement.stage, m::RetirementStage::complete);
  ASSERT_FALSE(retirement.attempts.empty());
  for (std::size_t i = 1; i < retirement.attempts.size(); ++i) {
    EXPECT_NE(retirement.attempts[i].boot, retirement.attempts[i - 1].boot);
  }
  ASSERT_TRUE(retirement.package);
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "Windows" / "INF" /
                                       retirement.package->published_inf));
}

// The driver-package installer refuses the uninstall: its answer is recorded and a restart asked
// for; in the same boot nothing is tried again; after the restart the uninstall is tried once
// more and the removal completes.
TEST_F(FullRemoval, ARefusedPackageUninstallIsRecordedAndTriedAgainAfterARestart) {
  auto removal = remove_with_drained_driver();
  ASSERT_EQ(removal.status, 3010 % 256) << removal.output;
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "DiUninstallDriverW", 5).ok());
  ASSERT_EQ(test::run_program({QUORVAN_SIM_RESTART}), 0);
  const std::string program = recovery_program();
  auto refused = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(refused.status, 3010 % 256) << refused.output;
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  const m::Retirement* retirement = m::journal_retirement(reading->current);
  ASSERT_NE(retirement, nullptr);
  EXPECT_EQ(retirement->stage, m::RetirementStage::await_package_restart);
  ASSERT_EQ(retirement->attempts.size(), 1u);
  EXPECT_EQ(retirement->attempts[0].result, (m::NativeResult{false, 5, false}));

  auto same_boot = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(same_boot.status, 3010 % 256) << same_boot.output;
  auto unchanged = m::read_install_store();
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->current, reading->current);

  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "DiUninstallDriverW", std::nullopt).ok());
  ASSERT_EQ(test::run_program({QUORVAN_SIM_RESTART}), 0);
  auto removed = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  auto done = m::read_install_store();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->current.phase, m::JournalPhase::removed);
  const m::Retirement* final_retirement = m::journal_retirement(done->current);
  ASSERT_NE(final_retirement, nullptr);
  ASSERT_EQ(final_retirement->attempts.size(), 2u);
  EXPECT_EQ(final_retirement->attempts[1].result, (m::NativeResult{true, 0, false}));
}

// The desktop client still running from the install folder holds the removal back: it is waited
// for (never ended) through the removal's 20 s, and the removal is then busy with nothing
// stopped or started.
TEST_F(FullRemoval, AClientStillRunningFromTheInstallFolderMakesTheRemovalBusy) {
  auto folder = m::product_install_dir();
  ASSERT_TRUE(folder.ok());
  const std::filesystem::path image = folder.value() / "QuorvanClient.exe";
  std::filesystem::create_directories(image.parent_path());
  std::filesystem::copy_file("/bin/sleep", image,
                             std::filesystem::copy_options::overwrite_existing);
  std::string program_text = image.string();
  char* argv[] = {program_text.data(), const_cast<char*>("120"), nullptr};
  pid_t client = -1;
  ASSERT_EQ(::posix_spawn(&client, program_text.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{client};

  auto removal = test::run_program_output({recovery_program(), "--remove-protection"});
  EXPECT_EQ(removal.status, 23) << removal.output;
  EXPECT_NE(removal.output.find("\"status\":\"busy\""), std::string::npos) << removal.output;
  EXPECT_NE(removal.output.find("\"error\":\"RouteBusy\""), std::string::npos) << removal.output;
  EXPECT_EQ(::kill(client, 0), 0);  // still running: a client is only asked, never ended
  auto route = client_->query_service_status(m::kRouteServiceName);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->status.current_state, svc::kRunning);
  EXPECT_TRUE(test::service_starts(*client_, m::kRecoveryServiceName).empty());
}

// A Protection Recovery service still running from an earlier attempt, its first request not yet
// answered by the driver, makes the removal pending: it is not started a second time, and the
// route service, stopped for it, is armed to restart again.
TEST_F(FullRemoval, ARecoveryServiceStillRunningMakesTheRemovalPending) {
  auto device = testing::FakeDevice::start(
      std::string(driver::kDeviceName),
      {testing::OpenStep{}, testing::HoldStep{testing::kRecoveryCode, true}});
  ASSERT_TRUE(device.ok());
  ASSERT_TRUE(client_->start_service(m::kRecoveryServiceName, {"remove-protection"}).ok());
  ASSERT_EQ((*device)->await_inputs(1, 30s).size(), 1u);

  auto removal = test::run_program_output({recovery_program(), "--remove-protection"});
  EXPECT_EQ(removal.status, 25) << removal.output;
  EXPECT_NE(removal.output.find("\"status\":\"pending\""), std::string::npos) << removal.output;
  EXPECT_NE(removal.output.find("\"detail\":\"recovery_drain_running\""), std::string::npos)
      << removal.output;
  EXPECT_NE(removal.output.find("\"error\":\"PendingOperation\""), std::string::npos)
      << removal.output;
  EXPECT_EQ(test::service_starts(*client_, m::kRecoveryServiceName),
            std::vector<std::string>{"started remove-protection"});
  auto route_config = client_->query_service_config(m::kRouteServiceName);
  ASSERT_TRUE(route_config.ok());
  EXPECT_FALSE(route_config->failure_actions.empty());
  // The earlier attempt ends when it is stopped, its request cancelled.
  EXPECT_TRUE(client_->stop_service(m::kRecoveryServiceName).ok());
}

// Once the store records the removal, the removal and its continuation go on from the record at
// once, stopping nothing: the retirement begins only with every product service but the driver
// stopped, so with the route service still running both are refused as pending.
TEST_F(FullRemoval, ARecordedRemovalGoesOnFromTheStoreWithoutStoppingAService) {
  leave_committed_install(true);
  if (HasFatalFailure()) return;
  auto boundary = m::gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  const std::string program = (boundary.value() / "QuorvanRecovery.exe").string();
  for (const char* command : {"--remove-protection", "--continue-removal"}) {
    SCOPED_TRACE(command);
    auto run = test::run_program_output({program, command});
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("\"error\":\"PendingOperation\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"status\":\"refused\""), std::string::npos) << run.output;
  }
  auto route = client_->query_service_status(m::kRouteServiceName);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->status.current_state, svc::kRunning);
  EXPECT_TRUE(test::service_starts(*client_, m::kRecoveryServiceName).empty());
  // The context made the removal's evidence folder in the store.
  auto data = m::program_data_directory();
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(std::filesystem::is_directory(data.value() / "Quorvan" / "Installer-Gen2" /
                                            "PublicRemovalEvidence"));
}

// A store that left its committed install without recording a removal opens only through its
// anchor. With the driver still registered the driver is proved gone from the kernel and the
// filtering platform first; the admission reclaim that follows stages the recovery program only
// from a release the run trusts, and a removal trusts none, so the run ends there with nothing
// staged, stopped or recorded. Without the driver service the removal records its start itself: the journal's
// removal under the namespace proof and the package still in the driver store, for a
// retirement without a drain; the services are disabled and a restart asked for, after which
// the continuation uninstalls the package and deletes the services.
TEST_F(FullRemoval, AStoreWithoutARemovalRecordIsReadThroughItsAnchor) {
  leave_committed_install(false);
  if (HasFatalFailure()) return;
  auto boundary = m::gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  const std::string program = (boundary.value() / "QuorvanRecovery.exe").string();
  auto registered = test::run_program_output({program, "--remove-protection"});
  EXPECT_EQ(registered.status, 4) << registered.output;
  EXPECT_NE(registered.output.find("\"error\":\"Untrusted\""), std::string::npos)
      << registered.output;
  EXPECT_NE(registered.output.find("\"detail\":\"successor_admission_reclaim_stage\""),
            std::string::npos)
      << registered.output;
  auto unrecorded = m::read_install_store();
  ASSERT_TRUE(unrecorded.ok()) << unrecorded.error().debug();
  EXPECT_FALSE(unrecorded->current.removal);
  auto route = client_->query_service_status(m::kRouteServiceName);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->status.current_state, svc::kRunning);
  EXPECT_TRUE(test::service_starts(*client_, m::kRecoveryServiceName).empty());

  {
    // The driver's service goes once this handle closes.
    auto manager = m::open_service_manager();
    ASSERT_TRUE(manager.ok());
    auto driver = m::open_service_with_access(manager.value(), m::kDriverServiceName,
                                              platform::service_rights::kDelete);
    ASSERT_TRUE(driver.ok());
    ASSERT_TRUE(platform::ServiceApi::remove(driver.value()).ok());
  }
  // A route service that finds its store left the committed install does not stay running.
  ASSERT_TRUE(client_->stop_service(m::kRouteServiceName).ok());
  ASSERT_TRUE(client_->wait_for_state(m::kRouteServiceName, svc::kStopped, 30s).ok());
  auto begun = test::run_program_output({program, "--remove-protection"});
  EXPECT_EQ(begun.status, 3010 % 256) << begun.output;
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  ASSERT_TRUE(reading->current.removal);
  EXPECT_EQ(reading->current.removal->namespace_digest, m::compute_recovery_namespace_proof());
  EXPECT_FALSE(reading->current.removal->native_drain);
  ASSERT_TRUE(reading->current.removal->pre_driver_retirement);
  const m::Retirement& retirement = reading->current.removal->pre_driver_retirement->retirement;
  EXPECT_EQ(retirement.stage, m::RetirementStage::await_driver_restart);
  ASSERT_TRUE(retirement.package);
  EXPECT_TRUE(std::filesystem::exists(machine_.root() / "Windows" / "INF" /
                                      retirement.package->published_inf));

  ASSERT_TRUE(platform::simulate_restart(machine_.root()).ok());
  auto after = test::run_program_output({program, "--continue-removal"});
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "Windows" / "INF" /
                                       retirement.package->published_inf));
  for (std::string_view name : {m::kRouteServiceName, m::kRecoveryServiceName}) {
    EXPECT_FALSE(client_->query_service_config(name).ok()) << name << " is still registered";
  }
  EXPECT_TRUE(test::service_starts(*client_, m::kRecoveryServiceName).empty());
}

// The release's driver image is a program here, so the driver's kernel service runs as after a
// boot and can really be stopped.
class FullRemovalOfARunningDriver : public FullRemoval {
 protected:
  void SetUp() override {
    FullRemoval::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_driver_unloadable(true));
  }

  // The installed driver service started again.
  void start_the_installed_driver() {
    ASSERT_TRUE(client_->start_service(m::kDriverServiceName, {}).ok());
    ASSERT_TRUE(client_->wait_for_state(m::kDriverServiceName, svc::kRunning, 30s).ok());
  }
};

// The drain parks the running driver, the user allowed its unload, nothing else runs: the
// driver service is stopped, its image is proved gone from the kernel, and the same run
// uninstalls the package and deletes the services without asking for a restart.
TEST_F(FullRemovalOfARunningDriver, AnAllowedUnloadStopsTheDriverAndNeedsNoRestart) {
  start_the_installed_driver();
  if (HasFatalFailure()) return;
  auto served = serve_drained_driver();
  ASSERT_TRUE(served.device.ok());
  const std::string program = recovery_program();
  ASSERT_FALSE(program.empty());
  auto removal =
      test::run_program_output({program, "--remove-protection", "--allow-driver-unload"});
  EXPECT_EQ(removal.status, 0) << removal.output;
  EXPECT_NE(removal.output.find("\"status\":\"removed\""), std::string::npos) << removal.output;
  EXPECT_NE(removal.output.find("\"unload\":{\"attempted\":true,\"outcome\":\"stopped\""),
            std::string::npos)
      << removal.output;
  EXPECT_NE(removal.output.find("\"detail\":null"), std::string::npos) << removal.output;
  for (std::string_view name : {m::kRouteServiceName, m::kRecoveryServiceName,
                                m::kDriverServiceName}) {
    EXPECT_FALSE(client_->query_service_config(name).ok()) << name << " is still registered";
  }
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  EXPECT_EQ(reading->current.phase, m::JournalPhase::removed);
  EXPECT_EQ(reading->current.restart_count, 0u);
}

// The same store with the driver running: the successor check finds it loaded, so the public
// removal drains it from the anchor view as from the full store (the route service stopped and
// held, the recovery service's pass recording the drain), then, the unload allowed, stops the
// driver and ends the removal in the same run.
TEST_F(FullRemovalOfARunningDriver, ARunningDriverOfAStoreWithoutARemovalRecordIsDrainedThroughItsAnchor) {
  start_the_installed_driver();
  if (HasFatalFailure()) return;
  leave_committed_install(false);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(m::open_protected_install_store().ok());
  auto served = serve_drained_driver();
  ASSERT_TRUE(served.device.ok());
  auto run = test::run_program_output(
      {recovery_program(), "--remove-protection", "--allow-driver-unload"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"status\":\"removed\""), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\"detail\":null"), std::string::npos) << run.output;
  EXPECT_TRUE((*served.device)->deviations().empty());
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  EXPECT_EQ(reading->current.phase, m::JournalPhase::removed);
  ASSERT_TRUE(reading->current.removal);
  ASSERT_TRUE(reading->current.removal->native_drain);
  EXPECT_EQ(reading->current.removal->native_drain->boot, served.state->witness());
  // The recovery service's pass drained exactly the removal it recorded.
  ASSERT_FALSE(served.state->requests.empty());
  const driver::RecoveryRecord& fence = served.state->requests.back();
  EXPECT_TRUE(fence.fence);
  EXPECT_EQ(fence.installation, reading->installation);
  EXPECT_EQ(fence.binding_digest, reading->current.removal->namespace_digest);
  EXPECT_EQ(fence.binding_identity, reading->current.removal->attempt);
  for (std::string_view name : {m::kRouteServiceName, m::kRecoveryServiceName,
                                m::kDriverServiceName}) {
    EXPECT_FALSE(client_->query_service_config(name).ok()) << name << " is still registered";
  }
}

// An installer taking over a store whose driver is still loaded: its services are disabled,
// nothing is recorded, and the removal waits for the restart; asked again, the services are
// found disabled already.
TEST_F(FullRemovalOfARunningDriver, AnInstallerLeavesALoadedDriverDisabledForARestart) {
  start_the_installed_driver();
  if (HasFatalFailure()) return;
  leave_committed_install(false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(client_->stop_service(m::kRouteServiceName).ok());
  ASSERT_TRUE(client_->wait_for_state(m::kRouteServiceName, svc::kStopped, 30s).ok());
  auto before = m::read_install_store();
  ASSERT_TRUE(before.ok()) << before.error().debug();
  const m::Digest32 release = before->current.candidate;
  m::Digest32 successor{};
  successor.fill(0x5c);
  m::register_release_data({{}, {}, {}, {release}});
  m::trusted_digest_override() = successor;
  const m::RemovalOrigin installer{m::kInstallerRemovalOrigin, release};

  for (const char* detail : {"successor_driver_loaded_restart", "successor_restart_pending"}) {
    SCOPED_TRACE(detail);
    auto outcome = m::run_removal_engine(installer, false);
    ASSERT_TRUE(outcome.ok()) << outcome.error().debug() << " " << m::current_failure_detail();
    EXPECT_EQ(outcome.value(), m::JournalPhase::await_restart);
    EXPECT_EQ(m::current_failure_detail(), detail);
    for (std::string_view name : {m::kRouteServiceName, m::kRecoveryServiceName,
                                  m::kDriverServiceName}) {
      auto service = client_->query_service_config(name);
      ASSERT_TRUE(service.ok()) << name;
      EXPECT_EQ(service->start_type, svc::kDisabled) << name;
    }
    auto status = client_->query_service_status(m::kDriverServiceName);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->status.current_state, svc::kRunning);
    auto after = m::read_install_store();
    ASSERT_TRUE(after.ok()) << after.error().debug();
    EXPECT_EQ(after->current, before->current);
  }
  EXPECT_TRUE(test::service_starts(*client_, m::kRecoveryServiceName).empty());
  m::trusted_digest_override().reset();
  m::register_release_data({});
}

#endif  // QUORVAN_DEMO_ANCHOR_DIR

}  // namespace
}  // namespace quorvan::quorvan_enrollment
