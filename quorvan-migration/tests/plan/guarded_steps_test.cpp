// The guarded service and driver steps against the service manager and driver store models: an
// installed payload whose driver image is a program (so its kernel service really starts), the
// package installed into the driver store from the Boundary folder, the Install Resume service
// registered, and a store moved to the phase each step expects.

#include "quorvan_migration/plan/guarded_steps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "support/install_payload_fixture.hpp"
#include "support/sample_records.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
namespace svc = platform::service;
using namespace std::chrono_literals;

std::string program_bytes() {
  std::ifstream in(QUORVAN_TEST_SERVICE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void install_program(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(QUORVAN_TEST_SERVICE, path,
                             std::filesystem::copy_options::overwrite_existing);
}

class GuardedSteps : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready());
    ASSERT_TRUE(payload_.write(machine_.root() / "payload"));
    trusted_digest_override() = payload_.record_digest();
    auto installed = install_driver_package();
    ASSERT_TRUE(installed.ok() && installed->success);
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    auto driver = client_->query_service_config(kDriverServiceName);
    ASSERT_TRUE(driver.ok());
    image_ = driver->binary_path;
    // The staged image is the service program; Windows keeps its driver services away from
    // other users.
    ASSERT_EQ(::chmod(image_.c_str(), 0755), 0);
    platform::ServiceConfig hardened = driver.value();
    hardened.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    ASSERT_TRUE(client_->change_service_config(kDriverServiceName, hardened).ok());
    platform::ServiceConfig resume;
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    resume.binary_path = (boundary.value() / "QuorvanRecovery.exe").string();
    resume.arguments = {"--install-resume-service"};
    resume.start_type = svc::kAutoStart;
    resume.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    ASSERT_TRUE(client_->create_service(kInstallResumeServiceName, resume).ok());
  }
  void TearDown() override { trusted_digest_override().reset(); }
  // The native namespace's provider, left as a driver would leave it.
  static platform::filtering::Guid product_provider() {
    platform::filtering::Guid key;
    key.data1 = 0xA7E2A001;
    key.data2 = 0xbfc9;
    key.data3 = 0x5002;
    key.data4 = {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x02};
    return key;
  }
  static void add_product_provider() {
    auto engine = platform::filtering::engine_open();
    ASSERT_TRUE(engine.ok());
    platform::filtering::Provider provider;
    provider.key = product_provider();
    ASSERT_EQ(platform::filtering::provider_add(engine.value(), provider), 0u);
  }
  static void remove_product_provider() {
    auto engine = platform::filtering::engine_open();
    ASSERT_TRUE(engine.ok());
    ASSERT_EQ(platform::filtering::provider_delete_by_key(engine.value(), product_provider()), 0u);
  }

  // The store moved on by `steps` install steps, and a context opened on it.
  InstallContext context_at(std::size_t steps) {
    std::filesystem::remove_all(machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2");
    Journal genesis = testing::genesis_record();
    genesis.candidate = payload_.record_digest();
    auto store = bootstrap_install_store(testing::id16(200), genesis);
    quorvan::testing::required(store);
    store_.emplace(std::move(store.value()));
    const auto evidence = testing::install_evidence(genesis.boot);
    for (std::size_t i = 0; i < steps; ++i) {
      const Journal current = current_journal(*store_);
      auto next = advance_install_journal(current, binding_of(current), evidence[i]);
      quorvan::testing::required(next);
      EXPECT_TRUE(check_journal_successor(*store_, current, next.value()).ok());
    }
    auto context = open_install_context(*store_, machine_.root() / "payload");
    quorvan::testing::required(context);
    return std::move(context.value());
  }

  // The driver step's marker of the store's folder: laid with `bytes`, or read (none: absent).
  std::filesystem::path marker(std::string_view name) const {
    return machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2" / std::string(name);
  }
  void lay_marker(std::string_view name, const std::string& bytes) const {
    std::ofstream(marker(name), std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::permissions(marker(name), std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
    // Described as the store's writers make the markers.
    EXPECT_TRUE(quorvan::testing::describe_as_product(marker(name))) << name;
  }
  std::optional<std::string> held_marker(std::string_view name) const {
    if (!std::filesystem::exists(marker(name))) return std::nullopt;
    std::ifstream in(marker(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The intent of the context's step and a clean native result recorded for it, as a run cut
  // after the installation returned leaves them (the fixture's package is installed).
  std::string lay_recorded_installation(const InstallContext& context, bool restart) const {
    const std::string intent = encode_marker_binding(
        testing::id16(200), context.binding.transaction, context.binding.candidate);
    lay_marker(kDriverIntentMarker, intent);
    lay_marker(kDriverNativeMarker, encode_driver_native_marker(intent, {true, 0, restart}));
    return intent;
  }

  std::size_t starts(std::string_view name) {
    auto history = client_->service_history(name);
    if (!history.ok()) return 0;
    return static_cast<std::size_t>(
        std::count(history->begin(), history->end(), std::string("started")));
  }
  std::uint32_t state(std::string_view name) {
    auto status = client_->query_service_status(name);
    return status.ok() ? status->status.current_state : 0;
  }

  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  testing::InstallPayloadFixture payload_{program_bytes()};
  std::optional<platform::ServiceManagerClient> client_;
  std::optional<ProtectedInstallStore> store_;
  std::string image_;
};

constexpr std::size_t kVerifyDriver = 2;
constexpr std::size_t kInstallComponents = 3;
constexpr std::size_t kVerifyPair = 4;

TEST_F(GuardedSteps, TheDriverServiceStartsInItsPhasesAndIsThenProvedLoaded) {
  auto early = context_at(kInstallComponents);
  auto refused = start_installed_driver_service(early);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  EXPECT_EQ(starts(kDriverServiceName), 0u);

  auto context = context_at(kVerifyDriver);
  auto started = start_installed_driver_service(context);
  ASSERT_TRUE(started.ok()) << started.error().debug();
  EXPECT_EQ(state(kDriverServiceName), svc::kRunning);
  EXPECT_TRUE(verify_driver_store_image_path(image_).ok());
  // Running already: only its image is proved.
  ASSERT_TRUE(start_installed_driver_service(context).ok());
  EXPECT_EQ(starts(kDriverServiceName), 1u);
  auto elsewhere = verify_driver_store_image_path("/elsewhere/QuorvanWfpV1Gen2.sys");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), MigrationError::Binding);

  // The observation is made only in the driver's own phase.
  auto observed = observe_installed_driver(context);
  ASSERT_FALSE(observed.ok());
  EXPECT_EQ(observed.error(), MigrationError::Binding);
  ASSERT_TRUE(client_->stop_service(kDriverServiceName).ok());
  ASSERT_TRUE(client_->wait_for_state(kDriverServiceName, svc::kStopped, 30s).ok());
}

TEST_F(GuardedSteps, TheDriverObservationSeesAPendingRenameOfTheProduct) {
  const std::string_view key = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  // A multi-string value of UTF-16 units, each entry NUL-terminated.
  const auto multi = [](std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
      bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
  };
  auto context = context_at(1);  // install_driver
  ASSERT_TRUE(platform::set_registry_value(machine_.root(), key, "PendingFileRenameOperations",
                                           platform::registry::kRegMultiSz,
                                           multi(u"\\??\\C:\\other.tmp\0\0"))
                  .ok());
  auto clean = observe_installed_driver(context);
  ASSERT_TRUE(clean.ok()) << clean.error().debug();
  EXPECT_TRUE(clean->no_product_pending_rename);
  ASSERT_TRUE(platform::set_registry_value(machine_.root(), key, "PendingFileRenameOperations2",
                                           platform::registry::kRegMultiSz,
                                           multi(u"\\??\\C:\\QUORVAN\\old.sys\0\0"))
                  .ok());
  auto pending = observe_installed_driver(context);
  ASSERT_TRUE(pending.ok()) << pending.error().debug();
  EXPECT_FALSE(pending->no_product_pending_rename);
  // A failed read is the observation's error, not a clean answer.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "RegQueryValueExW", 5).ok());
  EXPECT_FALSE(observe_installed_driver(context).ok());
}

TEST_F(GuardedSteps, APrecommitStartsOnTheContextsRecordWithItsDriverFilesAndServicesStopped) {
  auto context = context_at(kVerifyDriver);
  auto missing = check_precommit_start(context);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().variant(), Variant::ContractAbsent) << missing.error().debug();
  ASSERT_TRUE(ensure_runtime_service(context.service_manager, kRouteServiceKind).ok());
  ASSERT_TRUE(ensure_runtime_service(context.service_manager, kRecoveryServiceKind).ok());
  auto ready = check_precommit_start(context);
  ASSERT_TRUE(ready.ok()) << ready.error().debug();

  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "QueryServiceStatusEx", 5).ok());
  auto status = check_precommit_start(context);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), MigrationError::Evidence);
  ASSERT_TRUE(
      platform::set_injected_fault(machine_.root(), "QueryServiceStatusEx", std::nullopt).ok());

  // The installed driver image no longer what the release names.
  const std::string kept = [&] {
    std::ifstream in(image_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ofstream(image_, std::ios::binary | std::ios::app) << "x";
  EXPECT_FALSE(check_precommit_start(context).ok());
  std::ofstream(image_, std::ios::binary | std::ios::trunc) << kept;
  ASSERT_TRUE(check_precommit_start(context).ok());

  // The store moved on past the context's record.
  const Journal current = current_journal(*store_);
  auto next = advance_install_journal(current, binding_of(current),
                                      testing::install_evidence(current.boot)[kVerifyDriver]);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(check_journal_successor(*store_, current, next.value()).ok());
  auto moved = check_precommit_start(context);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), MigrationError::Binding);
}

TEST_F(GuardedSteps, ThePrecommitStageRunsOnlyBetweenItsChecks) {
  auto context = context_at(kVerifyDriver);
  // The stage runs beside the loaded driver, whose image the checks around it prove.
  ASSERT_TRUE(start_installed_driver_service(context).ok());
  int runs = 0;
  bool leave_object = false;
  const PrecommitStageTwo stage =
      [&](ProtectedInstallStore&) -> base::Result<void, MigrationError> {
    ++runs;
    if (leave_object) add_product_provider();
    return {};
  };
  auto ran = run_precommit_stage_guarded(context, stage);
  ASSERT_TRUE(ran.ok()) << ran.error().debug();
  EXPECT_EQ(runs, 1);

  // A product filtering object present before the stage keeps it from running; one that
  // appears while it runs is found by the checks after it.
  add_product_provider();
  auto before = run_precommit_stage_guarded(context, stage);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), MigrationError::Evidence) << before.error().debug();
  EXPECT_EQ(runs, 1);
  remove_product_provider();
  leave_object = true;
  auto during = run_precommit_stage_guarded(context, stage);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), MigrationError::Evidence) << during.error().debug();
  EXPECT_EQ(runs, 2);
  remove_product_provider();

  // A store that moved past the context's record is refused before any check.
  const Journal current = current_journal(*store_);
  auto next = advance_install_journal(current, binding_of(current),
                                      testing::install_evidence(current.boot)[kVerifyDriver]);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(check_journal_successor(*store_, current, next.value()).ok());
  auto moved = run_precommit_stage_guarded(context, stage);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), MigrationError::Binding);
  EXPECT_EQ(runs, 2);
}

TEST_F(GuardedSteps, AProductDriverLoadedBesideItStopsTheStart) {
  const auto dev = machine_.root() / "Windows" / "System32" / "drivers" / "QuorvanWfpV1Dev.sys";
  install_program(dev);
  platform::ServiceConfig config;
  config.binary_path = dev.string();
  config.service_type = svc::kKernelDriver;
  ASSERT_TRUE(client_->create_service("QuorvanWfpV1Dev", config).ok());
  ASSERT_TRUE(client_->start_service("QuorvanWfpV1Dev", {}).ok());
  ASSERT_TRUE(client_->wait_for_state("QuorvanWfpV1Dev", svc::kRunning, 30s).ok());

  auto context = context_at(kVerifyDriver);
  auto refused = start_installed_driver_service(context);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::UnsupportedOrigin);
  EXPECT_EQ(starts(kDriverServiceName), 0u);
  // Only the development driver loaded: not the product's.
  auto other = verify_driver_store_image_path(image_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().variant(), Variant::UnsupportedPair);
  ASSERT_TRUE(client_->stop_service("QuorvanWfpV1Dev").ok());
  ASSERT_TRUE(client_->wait_for_state("QuorvanWfpV1Dev", svc::kStopped, 30s).ok());
  auto none = verify_driver_store_image_path(image_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().variant(), Variant::UnsupportedPair);
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "NtQuerySystemInformation", 31).ok());
  auto failed = verify_driver_store_image_path(image_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MigrationError::native("NtQuerySystemInformation", 31));
}

TEST_F(GuardedSteps, RuntimeServicesArePreparedWhileTheDriverIsStopped) {
  auto late = context_at(kVerifyPair);
  auto refused = prepare_installed_runtime_services(late);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  EXPECT_FALSE(client_->query_service_config(kRouteServiceName).ok());

  auto context = context_at(kInstallComponents);
  auto prepared = prepare_installed_runtime_services(context);
  ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  auto route = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->sid_type, svc::kSidTypeRestricted);
  EXPECT_TRUE(client_->query_service_config(kRecoveryServiceName).ok());

  // The pair check in its phases, with the deployment step at its centre.
  bool deployed = false;
  auto deploy = [&]() -> base::Result<void, MigrationError> {
    deployed = true;
    return {};
  };
  ASSERT_TRUE(verify_installed_pair(context, deploy).ok());
  EXPECT_TRUE(deployed);
  // A runtime registration changed behind the installer is refused before the deployment.
  deployed = false;
  auto config = route.value();
  config.arguments = {"--other"};
  ASSERT_TRUE(client_->change_service_config(kRouteServiceName, config).ok());
  auto changed = verify_installed_pair(context, deploy);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Evidence);
  EXPECT_FALSE(deployed);
  // Without the Install Resume service the service set is refused first.
  ASSERT_TRUE(client_->delete_service(kInstallResumeServiceName).ok());
  auto no_resume = prepare_installed_runtime_services(context);
  ASSERT_FALSE(no_resume.ok());
  EXPECT_EQ(no_resume.error(),
            MigrationError::native("OpenServiceW", platform::win32::kServiceDoesNotExist));
}

// The step at the centre is the store's driver package step: it finishes a recorded
// installation by writing its outcome and hands on the installation's restart flag.
TEST_F(GuardedSteps, TheDriverPackageStepWaitsForTheRuntimeServicesToStop) {
  auto context = context_at(1);  // install_driver
  const std::string intent = lay_recorded_installation(context, true);
  const std::string outcome = encode_driver_outcome(intent, true);
  // No runtime service registered: straight to the step.
  auto waited = await_runtime_services_stopped(context, 60s, 500ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(waited.value());
  auto first = install_driver_package_guarded(context);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_TRUE(first.value());
  EXPECT_EQ(held_marker(kDriverOutcomeMarker), outcome);
  // The driver service is there, so without a recorded installation nothing is installed.
  std::filesystem::remove(marker(kDriverOutcomeMarker));
  std::filesystem::remove(marker(kDriverNativeMarker));
  std::filesystem::remove(marker(kDriverIntentMarker));
  auto present = install_driver_package_guarded(context);
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error(), MigrationError::Binding);
  EXPECT_FALSE(held_marker(kDriverIntentMarker).has_value());
  (void)lay_recorded_installation(context, false);
  auto ran = [&] { return held_marker(kDriverOutcomeMarker).has_value(); };

  // A running route service holds the step back until it stops.
  ASSERT_TRUE(ensure_runtime_service(context.service_manager, kRouteServiceKind).ok());
  auto boundary = gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  const auto program = boundary.value() / "QuorvanGen2RouteService.exe";
  const std::string member = payload_.content(0);
  install_program(program);
  ASSERT_TRUE(client_->start_service(kRouteServiceName, {}).ok());
  ASSERT_TRUE(client_->wait_for_state(kRouteServiceName, svc::kRunning, 30s).ok());
  auto held = require_runtime_services_stopped(context);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().variant(), Variant::PendingOperation);
  EXPECT_FALSE(ran());
  auto timed_out = await_runtime_services_stopped(context, 200ms, 50ms);
  ASSERT_TRUE(timed_out.ok());
  EXPECT_FALSE(timed_out.value());
  // The guarded row proves the members first: the program in place is not the release's.
  auto swapped = install_driver_package_guarded(context);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), MigrationError::Evidence);
  EXPECT_FALSE(ran());
  ASSERT_TRUE(client_->stop_service(kRouteServiceName).ok());
  auto stopped = await_runtime_services_stopped(context, 60s, 500ms);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value());
  // Its process gone (a running program cannot be rewritten), the release's bytes go back.
  auto gone = client_->wait_for_state(kRouteServiceName, svc::kRunning, 30s);
  ASSERT_FALSE(gone.ok());
  ASSERT_EQ(gone.error().code, platform::win32::kServiceNotActive);
  std::ofstream(program, std::ios::binary | std::ios::trunc) << member;
  auto after = install_driver_package_guarded(context);
  ASSERT_TRUE(after.ok()) << after.error().debug();
  EXPECT_FALSE(after.value());
  EXPECT_TRUE(ran());
}

TEST_F(GuardedSteps, TheContextStepsRunTheirChecksBeforeTheDriverStep) {
  auto context = context_at(1);  // install_driver
  const auto payload = machine_.root() / "payload";
  auto services = verify_install_context_services(*store_, payload);
  ASSERT_FALSE(services.ok());
  EXPECT_EQ(services.error(), MigrationError::contract_absent(
                                  "phase verification of the installed services unavailable"));

  // No driver step begun for this journal: nothing is observed.
  auto early = continue_after_driver_intent(*store_, payload);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().variant(), Variant::PendingOperation);
  const Journal journal = current_journal(*store_);
  ASSERT_TRUE(write_exact_file_at(
                  store_->cell().directory(), kDriverIntentMarker,
                  encode_marker_binding(testing::id16(200), journal.transaction, journal.candidate))
                  .ok());
  // The driver step acts on no intent recorded for another installation.
  auto begun = continue_after_driver_intent(*store_, payload);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().variant(), Variant::PendingOperation) << begun.error().debug();
  EXPECT_FALSE(held_marker(kDriverNativeMarker).has_value());
  std::filesystem::remove(marker(kDriverIntentMarker));

  // A route service still running at the end of the wait holds the observation back.
  ASSERT_TRUE(ensure_runtime_service(context.service_manager, kRouteServiceKind).ok());
  auto boundary = gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  install_program(boundary.value() / "QuorvanGen2RouteService.exe");
  ASSERT_TRUE(client_->start_service(kRouteServiceName, {}).ok());
  ASSERT_TRUE(client_->wait_for_state(kRouteServiceName, svc::kRunning, 30s).ok());
  auto held = observe_driver_installation(context, 200ms);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().variant(), Variant::PendingOperation);
  ASSERT_TRUE(client_->stop_service(kRouteServiceName).ok());
  // Once it has stopped the driver step proves the members first: the route program in place
  // is not the release's.
  auto stopped = observe_driver_installation(context);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), MigrationError::Evidence) << stopped.error().debug();
  EXPECT_FALSE(held_marker(kDriverIntentMarker).has_value());

  // The store's gate comes before any of it.
  auto use = store_->cell().take_guard();
  ASSERT_TRUE(use.ok());
  auto busy = verify_context_installation(context);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), MigrationError::Persistence);
  auto busy_observation = observe_driver_installation(context);
  ASSERT_FALSE(busy_observation.ok());
  EXPECT_EQ(busy_observation.error(), MigrationError::Persistence);
}

TEST_F(GuardedSteps, StoreGatesComeBeforeAnyCheck) {
  auto context = context_at(kVerifyDriver);
  ASSERT_TRUE(verify_installed_driver_files(context).ok());
  // The outcome record confirms a finished driver step and refuses an unfinished one.
  const std::string intent = lay_recorded_installation(context, false);
  auto unfinished = record_installed_driver_outcome(context);
  ASSERT_FALSE(unfinished.ok());
  EXPECT_EQ(unfinished.error().variant(), Variant::PendingOperation);
  const std::string outcome = encode_driver_outcome(intent, false);
  lay_marker(kDriverOutcomeMarker, outcome.substr(0, outcome.size() - 2));
  // A sealed store: Persistence although every file is intact, and the torn outcome stays.
  store_->slots().poisoned = true;
  for (const auto& result :
       {verify_installed_driver_files(context), record_installed_driver_outcome(context),
        start_installed_driver_service(context), prepare_installed_runtime_services(context)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MigrationError::Persistence);
  }
  EXPECT_EQ(held_marker(kDriverOutcomeMarker), outcome.substr(0, outcome.size() - 2));
  store_->slots().poisoned = false;
  // Once the store is sound the torn outcome is completed and confirmed.
  auto confirmed = record_installed_driver_outcome(context);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().debug();
  EXPECT_EQ(held_marker(kDriverOutcomeMarker), outcome);
  // A package member changed in the driver store is the package guard's refusal.
  std::ofstream(std::filesystem::path(image_).parent_path() / "QuorvanWfpV1Gen2.inf",
                std::ios::binary | std::ios::trunc)
      << std::string(payload_.content(3).size(), 'x');
  auto changed = verify_installed_driver_files(context);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);
}

}  // namespace
}  // namespace quorvan::migration
