// The removal context's checks and the driver-package steps of a removal on the service manager,
// driver store and filtering engine models: the product's package installed into the driver
// store (its image a program, so its kernel service really starts), its service disabled as a
// removal leaves it, and a context holding the privilege, the Boundary folder with one member
// file, the evidence folder, the boot witness and the service manager.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>

#include "platform/model/driver_store.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_privilege.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/removal/driver_unload.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/removal/package_retirement.hpp"
#include "quorvan_migration/public_no_owner.hpp"
#include "quorvan_migration/recovery/recovery_package_reclaim.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/removal/removal_observation.hpp"
#include "quorvan_migration/removal/removal_start.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "quorvan_migration/operations/traffic_package.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;
using Variant = MigrationError::Variant;
using namespace std::chrono_literals;

// Written as the content of the model's DismApi.dll, one entry point name on each line.
constexpr const char* kAllEntryPoints =
    "DismInitialize\nDismShutdown\nDismOpenSession\nDismCloseSession\nDismGetDrivers\n"
    "DismGetDriverInfo\nDismDelete\n";
// Owned by the system, with a protected access list that takes nothing from a parent: full access
// for the system and administrators, and two query rights for ordinary users. set_driver_start
// puts it on the driver service together with the start type.
constexpr std::string_view kDriverSecurity = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";

// `extra` is added at the end, so a comment line there makes a second package whose INF differs
// while its provider, class and version stay the same.
std::string product_inf(std::string_view extra = "") {
  return "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=System\n"
         "ClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}\nProvider=Quorvan\n"
         "CatalogFile=QuorvanWfpV1Gen2.cat\nDriverVer=12/01/2026,2.1.0.0\n" +
         std::string(extra);
}

// Makes the folders on the way and replaces an existing file. The stream closes at the end of its
// statement, so the text is on disk when the function returns.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Puts the test service program at `path`, over an earlier copy if there is one, and makes it
// executable so that the service manager can start it.
void install_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(QUORVAN_TEST_SERVICE, path, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Digests that differ in their first byte only, enough to tell candidates and artifacts apart.
Digest32 digest(std::uint8_t first) {
  Digest32 d{};
  d[0] = first;
  return d;
}

// SetUp installs the product's package first and opens the context last, so each test starts with
// a stopped, disabled driver and a context that proves itself. The members are public because the
// arrange functions of a case table reach them through a RemovalSteps reference, which a derived
// test class may not do with protected members.
class RemovalSteps : public ::testing::Test {
 public:
  void SetUp() override {
    // The service manager has to answer before a client connects to it, and the package install
    // after that relies on both.
    ASSERT_TRUE(daemon_.ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    write(root() / "Windows" / "System32" / "DismApi.dll", kAllEntryPoints);
    // Every real store holds in-box packages besides the product's.
    const std::string in_box =
        "[Version]\nClass=System\nProvider=Microsoft\nDriverVer=06/21/2006,10.0.1.0\n";
    write(root() / "Windows" / "System32" / "DriverStore" / "FileRepository" /
              "machine.inf_amd64_1" / "machine.inf",
          in_box);
    write(root() / "Windows" / "INF" / "machine.inf", in_box);
    // This file holds the path of the INF inside the file repository, and so ties the published
    // name to the stored package written above.
    write(root() / "Windows" / "INF" / "machine.pnf", "machine.inf_amd64_1/machine.inf");
    store_inf_ = install_package("source");
    context_ = open_context();
  }

  const fs::path& root() const { return machine_.root(); }

  // The package of `folder` in the driver store, its service hardened and disabled; the INF's
  // path in the driver store.
  std::string install_package(const std::string& folder, std::string_view extra = "") {
    const fs::path source = root() / folder;
    write(source / "QuorvanWfpV1Gen2.inf", product_inf(extra));
    install_program(source / "QuorvanWfpV1Gen2.sys");
    write(source / "QuorvanWfpV1Gen2.cat", "catalogue");
    const auto installed = platform::di_install_driver(source / "QuorvanWfpV1Gen2.inf");
    EXPECT_TRUE(installed.success) << installed.error;
    // The install registers the service; this call then gives it the product's security and the
    // disabled start type, both in one change.
    set_driver_start(svc::kDisabled);
    auto config = client_->query_service_config(kDriverServiceName);
    EXPECT_TRUE(config.ok());
    // An ASSERT cannot be used in a function that returns a string, so a failed query is recorded
    // above and the function leaves with an empty path.
    if (!config.ok()) return "";
    // The staged image is the service program, started as the driver.
    EXPECT_EQ(::chmod(config->binary_path.c_str(), 0755), 0);
    // The staged image and its INF share folder and stem, so changing .sys to .inf gives the INF's
    // path in the driver store.
    return fs::path(config->binary_path).replace_extension(".inf").string();
  }
  // Reads the configuration, changes two fields and writes it back whole, so the image path and
  // the service type stay as the install made them. The security is set again on each call, also
  // when only the start type is to change.
  void set_driver_start(std::uint32_t start_type) {
    auto config = client_->query_service_config(kDriverServiceName);
    ASSERT_TRUE(config.ok());
    platform::ServiceConfig changed = config.value();
    changed.security = std::string(kDriverSecurity);
    changed.start_type = start_type;
    ASSERT_TRUE(client_->change_service_config(kDriverServiceName, changed).ok());
  }
  // Starting only asks for the start; the wait makes sure the service really runs before the test
  // goes on.
  void run_service(std::string_view name) {
    ASSERT_TRUE(client_->start_service(name, {}).ok());
    ASSERT_TRUE(client_->wait_for_state(name, svc::kRunning, 30s).ok());
  }
  // Running, then disabled, as a removal leaves the driver before it tries to unload it.
  void run_disabled_driver() {
    // A disabled service cannot be started, so it is put on demand start for the moment of its
    // start. Disabling it afterwards does not stop it.
    set_driver_start(svc::kDemandStart);
    run_service(kDriverServiceName);
    set_driver_start(svc::kDisabled);
  }
  // The route service running as it can only run, on its driver, which its start loads first:
  // the driver let start on demand for it, then disabled again as a removal leaves it.
  void run_route_service() {
    set_driver_start(svc::kDemandStart);
    run_service(kRouteServiceName);
    set_driver_start(svc::kDisabled);
  }
  // The route service stopped, then the driver its start loaded, which its stop leaves running.
  void stop_route_service() {
    stop_service(kRouteServiceName);
    stop_service(kDriverServiceName);
  }
  void stop_service(std::string_view name) {
    ASSERT_TRUE(client_->stop_service(name).ok());
    ASSERT_TRUE(client_->wait_for_state(name, svc::kStopped, 30s).ok());
  }
  // Makes the named system call of the model fail with `code`; without a code the fault is lifted
  // again.
  void fault(std::string_view operation, std::optional<std::uint32_t> code) {
    ASSERT_TRUE(platform::set_injected_fault(root(), operation, code).ok());
  }

  // A context as the removal engine holds one after the drain.
  RemovalContext open_context() {
    RemovalContext context;
    const fs::path evidence =
        root() / "ProgramData" / "Quorvan" / "Installer-Gen2" / std::string(kPublicRemovalEvidence);
    context.evidence_directory = evidence.string();
    // The third to fifth digests are those product_package gives its artifacts. Change one side
    // alone and the package no longer belongs to the context.
    context.namespace_digests = {digest(1), digest(2), digest(3), digest(4), digest(5)};
    context.installation[0] = 7;
    context.candidate = digest(8);
    // The guard is kept in the context, because revalidation checks that the privilege is still
    // enabled on this thread.
    auto privilege = acquire_removal_debug_privilege();
    EXPECT_TRUE(privilege.ok()) << privilege.error().debug();
    if (privilege.ok()) context.privilege.emplace(std::move(privilege.value()));
    auto boundary_path = gen2_boundary_dir();
    quorvan::testing::required(boundary_path);
    write(boundary_path.value() / "QuorvanRecovery.exe", "recovery program");
    auto boundary = platform::ProtectedDirectory::open_creating(boundary_path.value());
    quorvan::testing::required(boundary);
    context.boundary.emplace(std::move(boundary.value()));
    // The size 16 is the length of "recovery program", the text written to the file above; the two
    // have to change together.
    context.record.members = {Member{"QuorvanRecovery.exe", 16, {}, std::nullopt}};
    auto member = context.boundary->open_file("QuorvanRecovery.exe", false);
    quorvan::testing::required(member);
    // The held file keeps a pointer to the record's own member, so the record's members must not
    // be replaced while the file is held.
    context.member_files.push_back({&context.record.members[0], std::move(member.value())});
    // The product's folder as its installer made it, and the evidence folder as the removal
    // makes it in the store's folder.
    EXPECT_TRUE(quorvan::testing::describe_machine_folders(root()));
    // The evidence folder is opened through the store folder's handle, which is handed over to the
    // call, so the store folder must exist and be described first.
    auto store_folder = open_or_create_store_directory();
    quorvan::testing::required(store_folder);
    auto folder = platform::open_or_create_protected_subdirectory(
        std::move(store_folder).value(), kPublicRemovalEvidence);
    quorvan::testing::required(folder);
    context.evidence.emplace(std::move(folder.value()));
    auto witness = ensure_boot_witness(true);
    quorvan::testing::required(witness);
    context.witness.emplace(std::move(witness.value()));
    auto manager = open_service_manager();
    quorvan::testing::required(manager);
    context.service_manager.emplace(std::move(manager.value()));
    return context;
  }
  // The package as the first install leaves it: published as oem1.inf, with its INF in the driver
  // store. Tests take a copy and change one field to get a package that does not match.
  Package product_package() const {
    return {store_inf_, "oem1.inf", {digest(3), digest(4), digest(5)}};
  }
  // An observation bound to the context as it is now. The boot is read at the moment of the call,
  // so one made before a simulated restart belongs to the earlier boot.
  DriverRemovalObservation recorded(std::optional<Package> package) {
    auto snapshot = snapshot_removal_binding(context_);
    quorvan::testing::required(snapshot);
    return {std::move(package), context_.installation, context_.candidate, snapshot->boot};
  }
  // The route service registered exactly, its program the test service.
  void register_route_service() {
    // The program is put in place before the registration, so that the service can be started
    // later.
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    install_program(boundary.value() / "QuorvanGen2RouteService.exe");
    ASSERT_TRUE(ensure_runtime_service(*context_.service_manager, kRouteServiceKind).ok());
  }
  // Another kernel driver service, loaded from an image of `image_name`.
  void run_kernel_driver(const std::string& service, const std::string& image_name) {
    const auto image = root() / "Windows" / "System32" / "drivers" / image_name;
    install_program(image);
    platform::ServiceConfig config;
    config.binary_path = image.string();
    config.service_type = svc::kKernelDriver;
    ASSERT_TRUE(client_->create_service(service, config).ok());
    run_service(service);
  }
  // The first provider of the product's filtering namespaces.
  static platform::filtering::Guid product_provider() {
    for (const WfpNamespaceKey& entry : all_wfp_roots()) {
      if (entry.kind == 0) return entry.key;
    }
    ADD_FAILURE() << "no provider key";
    return {};
  }

  // The order of these members matters. The manager process takes the machine's root, so the
  // machine comes first, and since members are destroyed in reverse, the context and the client
  // are gone before the manager ends and the machine's folder is removed last.
  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  std::optional<platform::ServiceManagerClient> client_;
  std::string store_inf_;
  RemovalContext context_;
};

// ---- the context ----

TEST_F(RemovalSteps, TheContextIsProvedUntilSomethingItHoldsChanges) {
  ASSERT_TRUE(revalidate_removal_context(context_).ok());
  auto snapshot = snapshot_removal_binding(context_);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->installation, context_.installation);
  EXPECT_EQ(snapshot->candidate, context_.candidate);
  // The binding takes its boot from the held witness, so later steps can tell a record of this
  // boot from one of an earlier boot.
  EXPECT_EQ(snapshot->boot, boot_identity_bytes(context_.witness->identity()));

  // The privilege dropped on this thread between two steps.
  ASSERT_TRUE(platform::adjust_debug_privilege(false).ok());
  auto dropped = revalidate_removal_context(context_);
  // Put back before the result is looked at: a failed assertion leaves the test at once and would
  // otherwise leave the thread without the privilege.
  ASSERT_TRUE(platform::adjust_debug_privilege(true).ok());
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), MigrationError::Untrusted);
  ASSERT_TRUE(revalidate_removal_context(context_).ok());

  // A member file replaced under its name.
  auto boundary = gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  // The new file has the same text and size, so only the file's identity differs. The context
  // holds the original open and finds that the name now leads elsewhere.
  write(boundary.value() / "replacement", "recovery program");
  fs::rename(boundary.value() / "replacement", boundary.value() / "QuorvanRecovery.exe");
  auto replaced = revalidate_removal_context(context_);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), MigrationError::Binding);

  // A context that lacks what it must hold proves nothing.
  RemovalContext empty;
  auto lacking = revalidate_removal_context(empty);
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error(), MigrationError::Untrusted);
}

TEST_F(RemovalSteps, ARestartEndsTheContextsBoot) {
  // The context still holds the witness of the boot that has ended, so neither the check nor the
  // snapshot may succeed. Tests that go on after a restart give it a new witness first.
  ASSERT_TRUE(platform::simulate_restart(root()).ok());
  EXPECT_FALSE(revalidate_removal_context(context_).ok());
  EXPECT_FALSE(snapshot_removal_binding(context_).ok());
}

TEST_F(RemovalSteps, ThePrivilegeGuardPutsBackWhatItFound) {
  // The context's own guard goes first and the privilege is then turned off, so that the next
  // guard finds it disabled and has that state to put back.
  context_.privilege.reset();
  ASSERT_TRUE(platform::adjust_debug_privilege(false).ok());
  {
    auto guard = acquire_removal_debug_privilege();
    ASSERT_TRUE(guard.ok());
    auto enabled = platform::debug_privilege_enabled();
    ASSERT_TRUE(enabled.ok());
    EXPECT_TRUE(enabled.value());
  }
  auto after = platform::debug_privilege_enabled();
  // Enabled again before the assertions, so that a failure here does not leave the thread in the
  // state under test.
  ASSERT_TRUE(platform::adjust_debug_privilege(true).ok());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value());

  // Without a readable token nothing is enabled.
  fault("OpenProcessToken", 5);
  auto unread = acquire_removal_debug_privilege();
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error(), MigrationError::native("OpenProcessToken.public_removal", 5));
}

// ---- services and driver ----

TEST_F(RemovalSteps, TheDriverServiceStatusNeedsTheProductsDriverRegistration) {
  auto status = query_driver_service_status(context_);
  ASSERT_TRUE(status.ok()) << status.error().debug();
  EXPECT_EQ(status->state, svc::kStopped);
  EXPECT_EQ(status->process_id, 0u);
  // A driver service loading an image from outside the driver store is not the product's.
  auto config = client_->query_service_config(kDriverServiceName);
  ASSERT_TRUE(config.ok());
  // Only the image path changes. The service name, type and security are still the product's, so
  // the refusal is due to the place the image would be loaded from.
  platform::ServiceConfig moved = config.value();
  moved.binary_path = (root() / "elsewhere" / "QuorvanWfpV1Gen2.sys").string();
  ASSERT_TRUE(client_->change_service_config(kDriverServiceName, moved).ok());
  auto foreign = query_driver_service_status(context_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Evidence);
}

TEST_F(RemovalSteps, ProductServicesAreIdleWhenAbsentOrStoppedAsRegistered) {
  // The route service does not exist at this point, and a service that is absent counts as idle.
  ASSERT_TRUE(verify_product_services_idle(context_).ok());
  register_route_service();
  ASSERT_TRUE(verify_product_services_idle(context_).ok());
  run_route_service();
  auto running = verify_product_services_idle(context_);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().variant(), Variant::PendingOperation);
  // Both checks have to report the running service as pending, so that a caller can stop it and
  // try again.
  EXPECT_EQ(verify_installed_services_stopped(context_, product_package()).error().variant(),
            Variant::PendingOperation);
  stop_route_service();
  ASSERT_TRUE(verify_installed_services_stopped(context_, product_package()).ok());
  // A registration the installer did not make.
  auto config = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(config.ok());
  platform::ServiceConfig changed = config.value();
  // The service is stopped now, so it is the added argument that is refused: a stopped service
  // counts as idle only if it is registered as the installer registers it.
  changed.arguments = {"--other"};
  ASSERT_TRUE(client_->change_service_config(kRouteServiceName, changed).ok());
  EXPECT_FALSE(verify_product_services_idle(context_).ok());

  // An open that fails with 5 says nothing about whether the service exists, so it must come back
  // as a native error and not be taken for an absent service.
  fault("OpenServiceW", 5);
  auto probe = verify_product_services_idle(context_);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), MigrationError::native("OpenServiceW.exact-probe", 5));
}

// Present means that the driver is loaded or could still be loaded on demand. Only disabled and
// stopped together give false.
TEST_F(RemovalSteps, TheDriverIsPresentWhileLoadedOrOnDemandStart) {
  const Package package = product_package();
  auto disabled = observe_driver_service(context_, package);
  ASSERT_TRUE(disabled.ok()) << disabled.error().debug();
  EXPECT_FALSE(disabled.value());

  set_driver_start(svc::kDemandStart);
  auto demand = observe_driver_service(context_, package);
  ASSERT_TRUE(demand.ok()) << demand.error().debug();
  EXPECT_TRUE(demand.value());

  run_service(kDriverServiceName);
  auto loaded = observe_driver_service(context_, package);
  ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  EXPECT_TRUE(loaded.value());
  // Another package's image is not this driver.
  Package other = package;
  // The path names another folder of the driver store with the same file name, so the folder is
  // part of the comparison.
  other.original_inf = (root() / "Windows" / "System32" / "DriverStore" / "FileRepository" /
                        "other" / "QuorvanWfpV1Gen2.inf")
                           .string();
  EXPECT_FALSE(observe_driver_service(context_, other).ok());
  // Stopped before the foreign driver is loaded, so that the next refusals concern the foreign
  // image alone.
  stop_service(kDriverServiceName);

  // The earlier edition's driver loaded instead, under a service of another name.
  run_kernel_driver("ForeignFilter", "QuorvanWfp.sys");
  // The two functions judge the same image differently: beside a known package it is an
  // unsupported pair, and in the inspection of modules alone it is an unsupported origin.
  auto beside = observe_driver_service(context_, package);
  ASSERT_FALSE(beside.ok());
  EXPECT_EQ(beside.error().variant(), Variant::UnsupportedPair);
  auto judged = require_stable_module_inspection();
  ASSERT_FALSE(judged.ok());
  EXPECT_EQ(judged.error().variant(), Variant::UnsupportedOrigin);
  stop_service("ForeignFilter");

  // A module list that cannot be read must not be taken for an empty one, which would say that the
  // driver is gone.
  fault("NtQuerySystemInformation", 31);
  auto failed = observe_driver_service(context_, package);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MigrationError::native("NtQuerySystemInformation", 31));
}

// With the flag false the package is looked up by its published name, and with true it has to be
// the only one of the product and match in its artifacts.
TEST_F(RemovalSteps, TheRecordedPackageIsFoundByPublishedNameOrAsTheUniqueOne) {
  const Package package = product_package();
  EXPECT_TRUE(verify_removal_driver_package(context_, package, false).ok());
  EXPECT_TRUE(verify_removal_driver_package(context_, package, true).ok());
  Package renamed = package;
  renamed.published_inf = "oem9.inf";
  ::testing::internal::CaptureStderr();
  auto missing = verify_removal_driver_package(context_, renamed, false);
  // Fetched before the assertions, because this call also ends the capture of standard error.
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MigrationError::Evidence);
  // A position of 0 means the text starts with the package error key, the same key the recovery
  // outcome is refined by.
  EXPECT_EQ(line.rfind("{\"public_removal_package_error\":", 0), 0u) << line;
  Package foreign = package;
  // The name still fits and the package is the only one, but its first artifact is not one the
  // context knows, so it is refused as a wrong binding.
  foreign.artifacts[0] = digest(9);
  auto unmatched = verify_removal_driver_package(context_, foreign, true);
  ASSERT_FALSE(unmatched.ok());
  EXPECT_EQ(unmatched.error(), MigrationError::Binding);
}

// ---- the driver-package steps ----

TEST_F(RemovalSteps, WithoutADriverServiceThePackageIsStableUnread) {
  // With no driver service left, success can only mean that the driver store was not read: the
  // fault on DismInitialize would have made the reading fail. The empty evidence folder shows that
  // nothing was copied there either.
  ASSERT_TRUE(client_->delete_service(kDriverServiceName).ok());
  fault("DismInitialize", 0x80004005);
  ASSERT_TRUE(verify_driver_package_stable(context_).ok());
  EXPECT_TRUE(fs::is_empty(context_.evidence_directory));
}

// A running driver is refused, and so is a product image loaded under another service name. The
// two are made one after the other so that each refusal has a single cause.
TEST_F(RemovalSteps, ThePackageIsStableOnlyWhileItsDriverIsStopped) {
  ASSERT_TRUE(verify_driver_package_stable(context_).ok());
  set_driver_start(svc::kDemandStart);
  run_service(kDriverServiceName);
  auto running = verify_driver_package_stable(context_);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error(), MigrationError::Binding);
  stop_service(kDriverServiceName);
  // A product driver loaded under another service.
  run_kernel_driver("QuorvanWfpV1Dev", "QuorvanWfpV1Dev.sys");
  auto loaded = verify_driver_package_stable(context_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), MigrationError::Binding);
  stop_service("QuorvanWfpV1Dev");
  // Nothing runs any more at this point, so the failed open is the only thing that can stop the
  // check, and it is reported as itself.
  fault("OpenServiceW", 5);
  auto probe = verify_driver_package_stable(context_);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), MigrationError::native("OpenServiceW.exact-probe", 5));
}

// The captured record is compared whole: the package, the installation, the candidate and the
// boot. Checked again at once on the unchanged machine, it has to be confirmed.
TEST_F(RemovalSteps, TheCaptureCarriesThePackageAndTheBindingOfAQuietMachine) {
  auto captured = capture_retirement_package_proof(context_);
  ASSERT_TRUE(captured.ok()) << captured.error().debug();
  EXPECT_EQ(captured.value(), recorded(product_package()));
  auto observed = observe_driver_package(context_);
  ASSERT_TRUE(observed.ok());
  EXPECT_EQ(observed.value(), product_package());
  ASSERT_TRUE(verify_recorded_package_proof(context_, captured.value()).ok());

  // A recorded observation without a package against a machine that has one.
  auto without = verify_recorded_package_proof(context_, recorded(std::nullopt));
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), MigrationError::Binding);

  // A zero binding proves nothing.
  context_.installation = {};
  auto zero = capture_retirement_package_proof(context_);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), MigrationError::Binding);
}

TEST_F(RemovalSteps, TheCaptureRefusesAMachineThatIsNotQuiet) {
  // A product service running, the driver its start loaded since stopped by itself (a driver
  // still loaded is refused before the services are looked at).
  register_route_service();
  run_route_service();
  // Stopping the driver leaves the route service running, since each is stopped by its own
  // request. Without this step the loaded driver would be refused first and the service check
  // would not be reached.
  stop_service(kDriverServiceName);
  auto running = capture_retirement_package_proof(context_);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().variant(), Variant::PendingOperation);
  stop_service(kRouteServiceName);

  // A filtering object of the product left behind.
  {
    // The engine lives only for this block, so its session is closed again before the check opens
    // the engine.
    auto engine = platform::filtering::engine_open();
    ASSERT_TRUE(engine.ok());
    platform::filtering::Provider provider;
    provider.key = product_provider();
    ASSERT_EQ(platform::filtering::provider_add(engine.value(), provider), 0u);
  }
  auto filtering = verify_driver_quiesced(context_);
  ASSERT_FALSE(filtering.ok());
  EXPECT_EQ(filtering.error(), MigrationError::Evidence);
  {
    auto engine = platform::filtering::engine_open();
    ASSERT_TRUE(engine.ok());
    // Removed again, so that the refusal that follows can only come from the loaded driver.
    ASSERT_EQ(platform::filtering::provider_delete_by_key(engine.value(), product_provider()), 0u);
  }

  // An earlier edition's driver loaded without the current driver's service.
  ASSERT_TRUE(client_->delete_service(kDriverServiceName).ok());
  run_kernel_driver("ForeignFilter", "QuorvanWfp.sys");
  auto loaded = verify_driver_quiesced(context_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().variant(), Variant::UnsupportedOrigin);
}

TEST_F(RemovalSteps, SeveralProductPackagesOrNoneAsEachStepAllows) {
  // The second package comes from another folder and has one more comment line, so the driver
  // store holds two packages of the product. With two, neither can be named as the one to retire.
  install_package("second", "; rebuilt\n");
  auto two = capture_retirement_package_proof(context_);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), MigrationError::Evidence);
  auto find = find_driver_package(context_);
  ASSERT_FALSE(find.ok());
  EXPECT_EQ(find.error(), MigrationError::Evidence);

  // With the packages gone and no service left, the capture records none.
  ASSERT_EQ(platform::di_uninstall_driver("oem2.inf").error, 0u);
  ASSERT_EQ(platform::di_uninstall_driver("oem1.inf").error, 0u);
  ASSERT_FALSE(client_->query_service_config(kDriverServiceName).ok());
  auto none = capture_retirement_package_proof(context_);
  ASSERT_TRUE(none.ok()) << none.error().debug();
  EXPECT_EQ(none.value(), recorded(std::nullopt));
  auto observed = observe_driver_package(context_);
  ASSERT_TRUE(observed.ok());
  EXPECT_FALSE(observed.value());
  // Observing may answer that there is no package, but a preparation needs one to retire, so the
  // same machine is refused here.
  EXPECT_FALSE(prepare_driver_package_retirement(context_, std::nullopt).ok());
}

TEST_F(RemovalSteps, ARetirementStageNeedsTheRecordedPackageInTheSameBoot) {
  const auto record = recorded(product_package());
  // The two good checks come first, so the refusals below are due to the single change made in
  // each record.
  ASSERT_TRUE(check_driver_package_retirable(context_, record).ok());
  ASSERT_TRUE(recheck_driver_package(context_, product_package()).ok());

  auto without = check_driver_package_retirable(context_, recorded(std::nullopt));
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), MigrationError::Binding);
  DriverRemovalObservation other = record;
  other.candidate = digest(9);
  auto rebound = check_driver_package_retirable(context_, other);
  ASSERT_FALSE(rebound.ok());
  EXPECT_EQ(rebound.error(), MigrationError::Binding);
  Package renamed = product_package();
  // The fifth character from the end is the last one before ".inf", so Gen2.inf becomes GenX.inf:
  // the path keeps its length but names no stored package.
  renamed.original_inf[renamed.original_inf.size() - 5] = 'X';
  EXPECT_FALSE(recheck_driver_package(context_, renamed).ok());

  // The machine restarted since the observation was recorded; the engine holds a new witness.
  ASSERT_TRUE(platform::simulate_restart(root()).ok());
  // The context is given the witness of the new boot and so proves itself again. What is left to
  // refuse is the recorded boot, which is the earlier one.
  auto witness = ensure_boot_witness(true);
  ASSERT_TRUE(witness.ok());
  context_.witness.emplace(std::move(witness.value()));
  auto restarted = check_driver_package_retirable(context_, record);
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), MigrationError::Binding);
}

TEST_F(RemovalSteps, ThePreparationReturnsThePackageOfAStoppedMachine) {
  // Without an expected package, the preparation reports the one it finds, bound to this context.
  auto prepared = prepare_driver_package_retirement(context_, std::nullopt);
  ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  EXPECT_EQ(prepared.value(), recorded(product_package()));

  // An expected package whose driver is disabled and stopped is already past this stage.
  auto gone = prepare_driver_package_retirement(context_, product_package());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().variant(), Variant::PendingOperation);
  set_driver_start(svc::kDemandStart);
  auto expected = prepare_driver_package_retirement(context_, product_package());
  ASSERT_TRUE(expected.ok()) << expected.error().debug();
  Package other = product_package();
  other.published_inf = "oem5.inf";
  // The driver is still on demand start, so the published name oem5.inf is what fails to match the
  // installed oem1.inf.
  auto different = prepare_driver_package_retirement(context_, other);
  ASSERT_FALSE(different.ok());
  EXPECT_EQ(different.error(), MigrationError::Binding);
}

// ---- the driver's unload ----

TEST_F(RemovalSteps, ARunningDriverIsStoppedAndProvedGone) {
  const Package package = product_package();
  run_disabled_driver();
  // The image has to be listed before the stop, or the empty list afterwards would prove nothing.
  ASSERT_FALSE(inspect_loaded_native_modules().second.product_modules.empty());
  auto proof = prove_driver_unloaded(context_, package);
  // Success takes more than the stop being accepted: the service must be stopped and its image
  // gone from the list of modules, within the ceiling for the wait.
  ASSERT_TRUE(proof.ok()) << proof.error().debug();
  EXPECT_EQ(proof->outcome, UnloadOutcome::Unloaded);
  EXPECT_TRUE(proof->detail.empty());
  EXPECT_LT(proof->waited_ms, kUnloadWaitCeilingMs);
  auto state = query_driver_service_state(context_);
  ASSERT_TRUE(state.ok()) << state.error().debug();
  EXPECT_EQ(state.value(), svc::kStopped);
  EXPECT_TRUE(inspect_loaded_native_modules().second.product_modules.empty());
  // A driver already stopped answers the stop with 1062, which counts as stopped.
  auto again = prove_driver_unloaded(context_, package);
  ASSERT_TRUE(again.ok()) << again.error().debug();
  EXPECT_EQ(again->outcome, UnloadOutcome::Unloaded);
}

TEST_F(RemovalSteps, AnUnloadNotProvenIsRefusedWithItsReason) {
  const Package package = product_package();
  // One running driver serves the whole table. No case may stop it, which is checked at the end of
  // each turn.
  run_disabled_driver();
  const struct {
    std::string_view what;
    // Spoils the machine or the context by one step; the loop undoes this after the call.
    std::function<void(RemovalSteps&)> arrange;
    UnloadOutcome outcome;
    std::string_view detail;
  } cases[] = {
      {"a context that no longer proves itself",
       [](RemovalSteps& t) { t.context_.witness.reset(); }, UnloadOutcome::NotAttempted,
       kUnloadError},
      {"a driver left on demand start",
       [](RemovalSteps& t) { t.set_driver_start(svc::kDemandStart); }, UnloadOutcome::NotAttempted,
       kUnloadServiceNotDisabled},
      {"dependent services running", [](RemovalSteps& t) { t.fault("ControlService", 1051); },
       UnloadOutcome::Refused, kUnloadRefused1051},
      {"an invalid control", [](RemovalSteps& t) { t.fault("ControlService", 1052); },
       UnloadOutcome::Refused, kUnloadRefused1052},
      {"a control it cannot accept", [](RemovalSteps& t) { t.fault("ControlService", 1061); },
       UnloadOutcome::Refused, kUnloadRefused1061},
      {"any other answer", [](RemovalSteps& t) { t.fault("ControlService", 5); },
       UnloadOutcome::Refused, kUnloadRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    auto proof = prove_driver_unloaded(context_, package);
    // Whatever a case changed is put back before its result is judged: the fault is lifted, the
    // driver disabled again and a context opened with a new witness. These steps run for each
    // case, also where there is nothing to undo.
    fault("ControlService", std::nullopt);
    set_driver_start(svc::kDisabled);
    context_ = open_context();
    // A refused unload is still a successful call. The reason is carried in the proof and not as
    // an error, so a caller has to look at the outcome.
    ASSERT_TRUE(proof.ok()) << proof.error().debug();
    EXPECT_EQ(proof->outcome, c.outcome);
    EXPECT_EQ(proof->detail, c.detail);
    // No stop reached the driver.
    auto state = query_driver_service_state(context_);
    ASSERT_TRUE(state.ok()) << state.error().debug();
    EXPECT_EQ(state.value(), svc::kRunning);
  }
  // Stopped only now, when the fault is lifted, so the test leaves no driver running.
  stop_service(kDriverServiceName);
}

// The product's driver does stop, as the last check shows, but the proof also needs the module
// list to be clear of the product's images. The outcome is therefore Refused although the service
// is stopped.
TEST_F(RemovalSteps, ADriverImageStillListedAfterTheStopIsRefused) {
  const Package package = product_package();
  run_disabled_driver();
  // An earlier edition's image stays loaded under a service of its own: the list never clears.
  run_kernel_driver("ForeignFilter", "QuorvanWfp.sys");
  auto proof = prove_driver_unloaded(context_, package);
  ASSERT_TRUE(proof.ok()) << proof.error().debug();
  EXPECT_EQ(proof->outcome, UnloadOutcome::Refused);
  EXPECT_EQ(proof->detail, kUnloadModulePresent);
  auto state = query_driver_service_state(context_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value(), svc::kStopped);
  stop_service("ForeignFilter");
}

}  // namespace
}  // namespace quorvan::migration

namespace quorvan::migration {
namespace {

// ---- the last step of a recovery-package removal ----

// A store of this context's installation whose removal retired the driver over one restart and
// recorded its package uninstall returning; refused while the driver restart is awaited.
class PackageRetirementSteps : public RemovalSteps {
 protected:
  // Taken from the witness the context holds, rechecked on each call, so it gives the new boot
  // only after restart() has replaced the witness.
  Id16 boot_now() {
    auto boot = recheck_boot_witness(*context_.witness);
    quorvan::testing::required(boot);
    return boot_identity_bytes(boot.value());
  }
  // The context's old witness belongs to the boot that has just ended, so it is replaced at once;
  // the rest of the context is kept.
  void restart() {
    ASSERT_TRUE(platform::simulate_restart(root()).ok());
    auto witness = ensure_boot_witness(true);
    quorvan::testing::required(witness);
    context_.witness.emplace(std::move(witness.value()));
  }
  // Takes the result of a record builder, stops the test if that was refused, and hands the new
  // record to the store together with the tail it has to follow.
  void commit(const base::Result<Journal, MigrationError>& next) {
    quorvan::testing::required(next);
    quorvan::testing::required(
        check_journal_successor(*store_, store_->slots().ledger.tail, next.value()));
  }
  // A reference into the store, not a copy: after a commit it shows the new tail, and it ends with
  // the store. Tests that compare a later state copy the record or its sequence first.
  const Journal& current() const { return store_->slots().ledger.tail; }
  // Builds the journal in the order a real removal writes it: the genesis, the move to clean_gen2,
  // the intent, the package observation, the disabled driver awaiting a restart, that restart
  // observed, and the uninstall first pending and then returned. Each record follows the one
  // before, so the order cannot be changed.
  void record_uninstall_returned_after_a_restart() {
    Journal genesis;
    genesis.schema = 1;
    genesis.transaction[0] = 1;
    genesis.sequence = 1;
    genesis.boot = boot_now();
    genesis.phase = JournalPhase::quiesce;
    genesis.origin = JournalOrigin::fresh;
    genesis.candidate = context_.candidate;
    auto store = bootstrap_install_store(context_.installation, genesis);
    quorvan::testing::required(store);
    store_.emplace(std::move(store.value()));
    commit(enter_clean_gen2(genesis, binding_of(genesis), true));
    quorvan::testing::required(record_removal_intent(*store_, digest(50), 0));
    // The observation is recorded while the package is still installed, because later steps
    // compare the machine with it.
    auto started = record_pre_driver_retirement(*store_, recorded(product_package()));
    ASSERT_TRUE(started.ok()) << started.error().debug();
    commit(record_disable_needs_restart(current(), boot_now()));
    // The journal is waiting for the driver's restart here, so finishing is refused as a wrong
    // binding; the restart just below is what lets the journal go on.
    auto waiting = finish_recovery_package_retirement(*store_, context_);
    ASSERT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.error(), MigrationError::Binding);
    restart();
    commit(record_retirement_restart_observed(current(), boot_now()));
    commit(record_uninstall_pending(current()));
    // The result says success, code 0 and no restart asked for, which is the outright form the
    // reclaim tests accept.
    commit(record_uninstall_returned(current(), NativeResult{true, 0, false}));
  }
  // The stage is read through a pointer that may be null, so that is asserted first. The driver
  // service has to be gone as well as the record complete.
  void expect_complete() {
    ASSERT_NE(journal_retirement(current()), nullptr);
    EXPECT_EQ(journal_retirement(current())->stage, RetirementStage::complete);
    EXPECT_FALSE(client_->query_service_config(kDriverServiceName).ok());
  }

  // Empty until the journal is built. The reclaim tests reset it to give the store up before the
  // reclaim opens it.
  std::optional<ProtectedInstallStore> store_;
};

TEST_F(PackageRetirementSteps, TheUninstallsReturnIsFinishedWithOneRecordInItsBoot) {
  record_uninstall_returned_after_a_restart();
  // A fatal failure inside the helper ends only the helper, so the test has to ask for it and
  // leave by itself.
  if (HasFatalFailure()) return;
  // The uninstall did not take the package out of the driver store yet.
  auto still_there = finish_recovery_package_retirement(*store_, context_);
  ASSERT_FALSE(still_there.ok());
  EXPECT_EQ(still_there.error(), MigrationError::plain(MigrationError::Variant::PendingOperation));
  // Copied as a number now, since current() will show the new tail once the retirement is
  // finished.
  const std::uint64_t returned = current().sequence;

  ASSERT_TRUE(platform::di_uninstall_driver(product_package().published_inf).success);
  auto finished = finish_recovery_package_retirement(*store_, context_);
  ASSERT_TRUE(finished.ok()) << finished.error().debug();
  EXPECT_EQ(finished.value(), JournalPhase::removed);
  // In the boot of the uninstall one record is enough, with no restart to wait for in between.
  EXPECT_EQ(current().sequence, returned + 1);
  expect_complete();
}

TEST_F(PackageRetirementSteps, ARestartSinceTheReturnIsRecordedBeforeTheRetirementCompletes) {
  record_uninstall_returned_after_a_restart();
  if (HasFatalFailure()) return;
  const std::uint64_t returned = current().sequence;
  ASSERT_TRUE(platform::di_uninstall_driver(product_package().published_inf).success);
  // The package is already gone, so the changed boot is the only difference from the test before.
  restart();
  auto finished = finish_recovery_package_retirement(*store_, context_);
  ASSERT_TRUE(finished.ok()) << finished.error().debug();
  EXPECT_EQ(finished.value(), JournalPhase::removed);
  // Awaiting the package restart, the restart observed, then complete.
  EXPECT_EQ(current().sequence, returned + 3);
  EXPECT_EQ(current().boot, boot_now());
  expect_complete();
}

}  // namespace
}  // namespace quorvan::migration

namespace quorvan::migration {
namespace {

// ---- the installer's reclaim of an earlier release's removal ----

TEST(ReclaimRetirement, OnlyAnOutrightUninstallOfAKnownEarlierReleaseIsReclaimable) {
  // digest(7) is both listed and trusted: the trusted release is never reclaimed.
  register_release_data({{digest(7), digest(8), digest(9)}, {}, {}, {}});
  const NativeResult outright{true, 0, false};
  struct Case {
    const char* what;
    Digest32 candidate;
    RetirementStage stage;
    std::optional<NativeResult> result;
    bool reclaimable;
  };
  // The trusted release is digest(7) in each case, so digest(8) and digest(9) pass as earlier
  // releases, digest(6) is on no list, and digest(7) fails although it is listed.
  const Case cases[] = {
      {"returned", digest(8), RetirementStage::uninstall_returned, outright, true},
      {"awaiting its restart", digest(9), RetirementStage::await_package_restart, outright, true},
      {"its restart observed", digest(8), RetirementStage::package_restart_observed, outright,
       true},
      {"still pending", digest(8), RetirementStage::uninstall_pending, outright, false},
      {"already complete", digest(8), RetirementStage::complete, outright, false},
      {"without a result", digest(8), RetirementStage::uninstall_returned, std::nullopt, false},
      {"a restart asked for", digest(8), RetirementStage::uninstall_returned,
       NativeResult{true, 0, true}, false},
      {"an error", digest(8), RetirementStage::uninstall_returned, NativeResult{true, 5, false},
       false},
      {"no success", digest(8), RetirementStage::uninstall_returned,
       NativeResult{false, 0, false}, false},
      {"the trusted release", digest(7), RetirementStage::uninstall_returned, outright, false},
      {"no earlier release", digest(6), RetirementStage::uninstall_returned, outright, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_reclaim_retirement(c.candidate, digest(7), c.stage, c.result), c.reclaimable);
  }
  // The release data is shared by the whole test program, so it is emptied again for the tests
  // that follow.
  register_release_data({});
}

// An earlier release (the context's candidate) whose removal stopped after its package uninstall
// returned; the installer's own build is another.
class PackageReclaim : public PackageRetirementSteps {
 protected:
  // The context's candidate becomes a known earlier release, and digest(99) stands as the
  // installer's own build, so the two differ. The failure detail is cleared, so one that is read
  // later was set by the call under test.
  void SetUp() override {
    PackageRetirementSteps::SetUp();
    register_release_data({{context_.candidate}, {}, {}, {}});
    trusted_digest_override() = digest(99);
    set_current_failure_detail("");
  }
  // The override and the release data outlive the fixture, so both are taken back here.
  void TearDown() override {
    trusted_digest_override().reset();
    register_release_data({});
  }
  // What an installer noted about the journal it saw. The reclaim compares it with the store, so
  // one more commit makes it out of date.
  JournalIdentity observed() const {
    return {current().candidate, current().transaction, current().boot, current().sequence};
  }
  // The installed record's five leading members, the driver package's artifacts third to fifth;
  // the first stays the held member file.
  void hold_release_members() {
    // The held file points into the members that are replaced next, so it is let go first and
    // opened again against the new list below.
    context_.member_files.clear();
    context_.record.members = {Member{"QuorvanRecovery.exe", 16, {}, std::nullopt},
                               Member{"QuorvanGen2RouteService.exe", 1, digest(2), std::nullopt},
                               Member{"QuorvanWfpV1Gen2.inf", 1, digest(3), std::nullopt},
                               Member{"QuorvanWfpV1Gen2.sys", 1, digest(4), std::nullopt},
                               Member{"QuorvanWfpV1Gen2.cat", 1, digest(5), std::nullopt}};
    auto member = context_.boundary->open_file("QuorvanRecovery.exe", false);
    quorvan::testing::required(member);
    context_.member_files.push_back({&context_.record.members[0], std::move(member.value())});
  }
  // If the query fails, the failure is recorded and 0 is returned, as an ASSERT cannot be used in
  // a function with a value.
  std::uint32_t start_type(std::string_view name) {
    auto config = client_->query_service_config(name);
    EXPECT_TRUE(config.ok());
    return config.ok() ? config->start_type : 0;
  }
};

TEST_F(PackageReclaim, TheInstallersOwnBuildOrAnUnknownReleaseIsRefusedBeforeTheStoreOpens) {
  JournalIdentity identity{context_.candidate, {}, {}, 1};
  identity.transaction[0] = 1;
  // The two candidates fail for different reasons: the first is a listed release but equal to the
  // trusted one, and the second differs from the trusted one but is on no list.
  for (const auto& [what, candidate, trusted] :
       {std::tuple{"the installer's own build", context_.candidate, context_.candidate},
        std::tuple{"not an earlier release", digest(9), digest(99)}}) {
    SCOPED_TRACE(what);
    trusted_digest_override() = trusted;
    identity.candidate = candidate;
    auto refused = reclaim_recovery_package(identity, context_.installation);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Binding);
    // No store exists here: a reclaim that had gone on to open it would name that step.
    EXPECT_EQ(current_failure_detail(), "");
  }
  // With both conditions met the same call gets as far as the store, which does not exist. This
  // shows that the empty detail above really means that the store was not tried.
  trusted_digest_override() = digest(99);
  identity.candidate = context_.candidate;
  auto no_store = reclaim_recovery_package(identity, context_.installation);
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(current_failure_detail(), kReclaimStoreDetail) << no_store.error().debug();
}

TEST_F(PackageReclaim, ARestartStillAwaitedEndsTheReclaimAndAfterItTheReclaimGoesOn) {
  record_uninstall_returned_after_a_restart();
  if (HasFatalFailure()) return;
  // The journal now waits for the package's restart in the boot the uninstall returned in.
  commit(record_await_package_restart(current()));
  const JournalIdentity identity = observed();
  const Journal before = current();
  // The identity and the record were copied before this, since current() reads from the store. The
  // store is closed because the reclaim opens it by itself.
  store_.reset();

  JournalIdentity other = identity;
  // One ahead of the stored sequence, as if the journal had moved on since the installer looked.
  other.sequence += 1;
  auto moved_on = reclaim_recovery_package(other, context_.installation);
  ASSERT_FALSE(moved_on.ok());
  EXPECT_EQ(moved_on.error(), MigrationError::Binding);
  // The journal identity is right here, but the installation is not the store's. Like the wrong
  // sequence, this is refused before a step that leaves a detail.
  Id16 another = context_.installation;
  another[1] = 1;
  auto foreign = reclaim_recovery_package(identity, another);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Binding);
  EXPECT_EQ(current_failure_detail(), "");

  // Still the same boot, so the reclaim has nothing to do but ask for the restart. That is an
  // answer and not an error.
  auto waiting = reclaim_recovery_package(identity, context_.installation);
  ASSERT_TRUE(waiting.ok()) << waiting.error().debug();
  EXPECT_EQ(waiting.value(), kReclaimAwaitRestart);

  // After a restart the reclaim goes on to the removal context, which this machine cannot give.
  restart();
  auto opened = reclaim_recovery_package(identity, context_.installation);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(current_failure_detail(), kReclaimOpenDetail);
  // The store is read again from disk: a reclaim that fails at the removal context must have
  // committed nothing, so that it can be tried again.
  auto reading = read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  EXPECT_EQ(reading->current, before);
}

TEST_F(PackageReclaim, APackageStillInstalledAsRecordedIsLeftAlone) {
  record_uninstall_returned_after_a_restart();
  if (HasFatalFailure()) return;
  // The steps compare the package's artifacts with the third to fifth members of the installed
  // record, which the context's single member does not have.
  hold_release_members();
  const std::uint64_t sequence = current().sequence;
  const Package package = product_package();
  // The uninstall returned, yet the recorded package is still installed unchanged, so the reclaim
  // takes nothing away. No record is added and the driver keeps its disabled start type.
  auto left = run_recovery_package_steps(RetirementStage::uninstall_returned, context_,
                                         current().boot, package, *store_);
  ASSERT_TRUE(left.ok()) << left.error().debug();
  EXPECT_EQ(left.value(), kReclaimNothingToDo);
  EXPECT_EQ(current().sequence, sequence);
  EXPECT_EQ(start_type(kDriverServiceName), svc::kDisabled);

  // A package whose artifacts are not the installed release's is not this release's at all.
  Package other = package;
  // The second artifact should be digest(4), the release's fourth member. With digest(40) the
  // package is refused as another release's.
  other.artifacts[1] = digest(40);
  auto foreign = run_recovery_package_steps(RetirementStage::uninstall_returned, context_,
                                            current().boot, other, *store_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Binding);

  // Recorded as uninstalled but still in the driver store under another name.
  Package renamed = package;
  // No package is published as oem7.inf, but the product's package is still in the store as
  // oem1.inf. The recorded name being free is therefore no proof that the package is gone, and the
  // detail names the identity step.
  renamed.published_inf = "oem7.inf";
  auto unverified = run_recovery_package_steps(RetirementStage::uninstall_returned, context_,
                                               current().boot, renamed, *store_);
  ASSERT_FALSE(unverified.ok());
  EXPECT_EQ(current_failure_detail(), kReclaimIdentityDetail);
}

// The absence fence observes in turn what a removal must leave behind: the package still in the
// driver store, an earlier edition's service and a driver service registered otherwise than
// this package's each stop it, and in the diagnostic mode each such failure is also its line.
TEST_F(PackageReclaim, TheAbsenceFenceObservesEachLeftoverUnderItsLabel) {
  const Package package = product_package();
  // In this mode a failed observation is also written to standard error, which the exact lines
  // below depend on.
  context_.mode = kRemovalDiagnosticMode;
  // Runs the fence with standard error captured and hands back the result and the text, so each
  // case can check both from one call. The capture is ended before the result is judged.
  const auto fenced = [&](std::string& written) {
    ::testing::internal::CaptureStderr();
    auto result = verify_removal_absence(context_, package);
    written = ::testing::internal::GetCapturedStderr();
    return result;
  };
  std::string written;
  auto in_store = fenced(written);
  ASSERT_FALSE(in_store.ok());
  EXPECT_EQ(in_store.error().variant(), Variant::PendingOperation);
  EXPECT_EQ(written, "Quorvan removal observation: driver store: " +
                         in_store.error().display() + "\n");

  // Read before the uninstall, because the service goes away with the package and its registration
  // is needed again below.
  auto registered = client_->query_service_config(kDriverServiceName);
  ASSERT_TRUE(registered.ok());
  ASSERT_TRUE(platform::di_uninstall_driver(package.published_inf).success);
  auto absent = fenced(written);
  ASSERT_TRUE(absent.ok()) << absent.error().debug();
  EXPECT_EQ(written, "");
  // A driver service the earlier release's removal left registered, disabled, for this package
  // (the final clean-up deletes it) is no leftover; registered otherwise it is.
  platform::ServiceConfig left = registered.value();
  // The image path still points at the package that was removed, which makes this the registration
  // of exactly this package.
  left.security = std::string(kDriverSecurity);
  ASSERT_TRUE(client_->create_service(kDriverServiceName, left).ok());
  auto disabled = fenced(written);
  ASSERT_TRUE(disabled.ok()) << disabled.error().debug();
  EXPECT_EQ(written, "");
  // The same registration with only the start type changed: a service that would start by itself
  // is no harmless remainder.
  set_driver_start(svc::kAutoStart);
  auto automatic = fenced(written);
  ASSERT_FALSE(automatic.ok());
  EXPECT_TRUE(written.starts_with("Quorvan removal observation: driver service identity: "))
      << written;
  // Disabled again, which the fence accepts, so the earlier edition's service is the only thing
  // left to stop it.
  set_driver_start(svc::kDisabled);

  platform::ServiceConfig earlier;
  earlier.binary_path = (root() / "earlier-route.exe").string();
  ASSERT_TRUE(client_->create_service("QuorvanRoute", earlier).ok());
  // Outside the diagnostic mode the failure is handed back alike, and nothing is written.
  context_.mode = kInstallerRemovalOrigin;
  auto beside = fenced(written);
  ASSERT_FALSE(beside.ok());
  EXPECT_EQ(beside.error().variant(), Variant::UnsupportedOrigin);
  EXPECT_EQ(written, "");
  // Only the mode changes between the two calls. The same leftover now gives its line as well as
  // its error.
  context_.mode = kRemovalDiagnosticMode;
  auto reported = fenced(written);
  ASSERT_FALSE(reported.ok());
  EXPECT_EQ(written, "Quorvan removal observation: earlier services: " +
                         reported.error().display() + "\n");
}

// The start types are changed only once no product service runs. A running service keeps its start
// type, so a refused call leaves the machine as it was.
TEST_F(PackageReclaim, ServicesAreDisabledOnlyOnceNoneRuns) {
  const Package package = product_package();
  // Only the driver exists, disabled and stopped: left as it is.
  ASSERT_TRUE(disable_product_services_for_reclaim(context_, package).ok());
  EXPECT_EQ(start_type(kDriverServiceName), svc::kDisabled);

  register_route_service();
  // The normal start type is asked of the installer's own table, so the later change to disabled
  // can be seen against it.
  const std::uint32_t normal = installed_service_start_type(kRouteServiceName);
  ASSERT_EQ(start_type(kRouteServiceName), normal);
  run_route_service();
  auto running = disable_product_services_for_reclaim(context_, package);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().variant(), Variant::PendingOperation);
  EXPECT_EQ(start_type(kRouteServiceName), normal);

  // The driver is stopped too, as the route service's start had loaded it. After this both
  // services can be disabled.
  stop_route_service();
  ASSERT_TRUE(disable_product_services_for_reclaim(context_, package).ok());
  EXPECT_EQ(start_type(kRouteServiceName), svc::kDisabled);
  EXPECT_EQ(start_type(kDriverServiceName), svc::kDisabled);
  // Run again, nothing is left to change.
  ASSERT_TRUE(disable_product_services_for_reclaim(context_, package).ok());

  // Both services are already disabled, but the call must still look at them, and an open that
  // fails is reported and not taken for an absent service.
  fault("OpenServiceW", 5);
  auto probe = disable_product_services_for_reclaim(context_, package);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), MigrationError::native("OpenServiceW.exact-probe", 5));
}

}  // namespace
}  // namespace quorvan::migration
