// Earlier editions' services and driver packages: found, stopped, deleted and uninstalled, with
// the current edition's package never touched.
#include "quorvan_migration/plan/earlier_services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/model/driver_store.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

// Gives each test its own machine root and service manager. The functions under test work through
// manager_, while client_ registers services and checks the outcome from a second connection.
// Members are destroyed in reverse order, so both connections close before the daemon goes, and
// the daemon before its root.
class EarlierServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    // Both connections below need a daemon that answers, so its readiness is checked before either
    // is opened.
    ASSERT_TRUE(daemon_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    manager_.emplace(std::move(manager.value()));
  }
  // Registers a service, by default an own-process one running /bin/true. A failed ASSERT in this
  // helper leaves only the helper: the failure is recorded, but the calling test runs on.
  void add(std::string_view name, std::string path = "/bin/true",
           std::uint32_t type = svc::kWin32OwnProcess, std::vector<std::string> arguments = {}) {
    platform::ServiceConfig config;
    config.binary_path = std::move(path);
    config.service_type = type;
    config.arguments = std::move(arguments);
    ASSERT_TRUE(client_->create_service(name, config).ok()) << name;
  }
  // A driver package of three files named after `stem`, published through the driver store.
  void install_package(const std::string& stem) {
    const fs::path dir = machine_.root() / "packages" / stem;
    fs::create_directories(dir);
    for (const char* ext : {".inf", ".sys", ".cat"}) {
      // Each file holds its own name as text, such as "QuorvanWfp.inf", so no two packages share
      // content. The temporary stream closes at the end of the statement, which puts the bytes on
      // disk before the driver store reads them.
      std::ofstream(dir / (stem + ext)) << stem << ext;
    }
    ASSERT_TRUE(platform::di_install_driver(dir / (stem + ".inf")).success) << stem;
  }
  static fs::path inf_dir() { return platform::windows_folder().value() / "INF"; }

  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
  std::optional<platform::ScManagerHandle> manager_;
};

TEST_F(EarlierServicesTest, FixedNamesAndProductWordsAreFoundInAnyLetterCase) {
  // The one name here that must not be found.
  add("Spooler");
  add("Quorvan-Bridge");
  add("ZILOTOOL");
  add("QuorvanCorwenPreviewRoute");
  add("QuorvanWfp", "/drivers/QuorvanWfp.sys", svc::kKernelDriver);
  add("QuorvanGen2RouteService");
  // A quoted program followed by an argument is not opened as a program.
  add("ZiloRoute", "/bin/true", svc::kWin32OwnProcess, {"--serve"});
  auto found = enumerate_earlier_services(*manager_);
  ASSERT_TRUE(found.ok()) << found.error().debug();
  std::vector<std::string> names;
  for (const EarlierService& s : found.value()) {
    names.push_back(s.name);
    EXPECT_FALSE(s.product_signed) << s.name;
    // Checks the flag both ways: set for the kernel driver, clear for every other service found.
    EXPECT_EQ(s.is_driver, s.name == "QuorvanWfp") << s.name;
  }
  // The order ignores letter case: "ZiloRoute" precedes "ZILOTOOL" because r comes before t. A
  // plain byte comparison would put the capitals first.
  EXPECT_EQ(names, (std::vector<std::string>{"Quorvan-Bridge", "QuorvanCorwenPreviewRoute",
                                             "QuorvanGen2RouteService", "QuorvanWfp", "ZiloRoute",
                                             "ZILOTOOL"}));
  // A service that cannot be opened fails the whole enumeration with the native code, instead of
  // passing for one that is not there. The error's label names the probe as well as the call.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "OpenServiceW", 5).ok());
  auto refused = enumerate_earlier_services(*manager_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::native("OpenServiceW.exact-probe", 5));
}

TEST_F(EarlierServicesTest, ARunningEarlierServiceIsStoppedDisabledAndDeleted) {
  const fs::path program = machine_.root() / "earlier" / "QuorvanUpdate";
  fs::create_directories(program.parent_path());
  // The service runs from a copy inside the machine root, which gives it a path of its own to
  // compare after the disabling.
  fs::copy_file(QUORVAN_TEST_SERVICE, program);
  add("QuorvanUpdate", program.string());
  auto started = client_->start_service("QuorvanUpdate");
  ASSERT_TRUE(started.ok()) << started.error().code;
  // The steps below are about a live process, so the test waits until the service really runs.
  ASSERT_TRUE(
      client_->wait_for_state("QuorvanUpdate", svc::kRunning, std::chrono::seconds(30)).ok());
  ASSERT_TRUE(disable_earlier_service(*manager_, "QuorvanUpdate").ok());
  auto config = client_->query_service_config("QuorvanUpdate");
  ASSERT_TRUE(config.ok());
  // Disabling changes the start type and keeps the program path, so the rest of the registration
  // must be carried over when it is written back.
  EXPECT_EQ(config->start_type, svc::kDisabled);
  EXPECT_EQ(config->binary_path, program.string());

  // Deleted while it runs, it stays registered once its grace has passed.
  auto running = delete_earlier_service(*manager_, "QuorvanUpdate", std::chrono::seconds(0));
  ASSERT_TRUE(running.ok()) << running.error().debug();
  EXPECT_TRUE(running.value());
  EXPECT_TRUE(client_->query_service_config("QuorvanUpdate").ok());

  auto stopped = stop_earlier_service(*manager_, "QuorvanUpdate");
  ASSERT_TRUE(stopped.ok()) << stopped.error().debug();
  EXPECT_TRUE(stopped.value());
  // Once stopped, the wait sees its process end and the record go.
  auto deleted = delete_earlier_service(*manager_, "QuorvanUpdate", std::chrono::seconds(10));
  ASSERT_TRUE(deleted.ok()) << deleted.error().debug();
  EXPECT_FALSE(deleted.value());
  EXPECT_FALSE(client_->query_service_config("QuorvanUpdate").ok());

  // What is not there is done: stop, disable and delete all repeat.
  EXPECT_TRUE(stop_earlier_service(*manager_, "QuorvanUpdate").value());
  EXPECT_TRUE(disable_earlier_service(*manager_, "QuorvanUpdate").ok());
  EXPECT_FALSE(delete_earlier_service(*manager_, "QuorvanUpdate", std::chrono::seconds(1)).value());
}

TEST_F(EarlierServicesTest, OnlyEarlierDriverPackagesAreUninstalled) {
  // The driver store numbers packages as they are published, so the order of these four calls
  // fixes the oem names used below.
  install_package("QuorvanWfp");        // oem1.inf
  install_package("QuorvanWfpV1Gen2");  // oem2.inf, the current edition's
  install_package("OtherFilter");       // oem3.inf
  install_package("QuorvanWfpV1Dev");   // oem4.inf
  auto packages = enumerate_earlier_driver_packages();
  ASSERT_TRUE(packages.ok()) << packages.error().debug();
  // The listing includes the current edition's package, so a caller must not take every entry as
  // one to remove. What protects that package is the refusal in the uninstall itself. The original
  // INF names come back in lower case.
  EXPECT_EQ(packages.value(),
            (std::vector<EarlierDriverPackage>{{"oem1.inf", "quorvanwfp.inf"},
                                               {"oem2.inf", "quorvanwfpv1gen2.inf"},
                                               {"oem4.inf", "quorvanwfpv1dev.inf"}}));

  auto current = uninstall_earlier_driver_package("oem2.inf");
  ASSERT_FALSE(current.ok());
  EXPECT_EQ(current.error(), MigrationError::Binding);
  EXPECT_TRUE(driver_store_location(inf_dir() / "oem2.inf"));

  // A restart the uninstall asks for while the package is still in the store is reported.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "DiUninstallDriverW.restart", 1).ok());
  auto pending = uninstall_earlier_driver_package("oem1.inf");
  ASSERT_TRUE(pending.ok()) << pending.error().debug();
  EXPECT_TRUE(pending.value());
  // The fault stays in force until it is cleared; left set, it would keep asking for a restart in
  // the rounds below.
  ASSERT_TRUE(
      platform::set_injected_fault(machine_.root(), "DiUninstallDriverW.restart", std::nullopt)
          .ok());
  // The first round removes the package and the second finds nothing to remove. Both succeed and
  // report no restart.
  for (int round = 0; round < 2; ++round) {
    auto gone = uninstall_earlier_driver_package("oem1.inf");
    ASSERT_TRUE(gone.ok()) << gone.error().debug();
    EXPECT_FALSE(gone.value());
  }
  EXPECT_FALSE(driver_store_location(inf_dir() / "oem1.inf"));
  // The driver's service goes together with its package.
  EXPECT_FALSE(client_->query_service_config("QuorvanWfp").ok());

  // A package folder of another architecture is refused and left alone.
  const fs::path store_inf(*driver_store_location(inf_dir() / "oem4.inf"));
  const std::string folder = store_inf.parent_path().filename().string();
  // Only the text after the last underscore is carried over: a folder ending in "_ab12" becomes
  // "quorvanwfpv1dev.inf_arm64_ab12".
  const std::string moved = "quorvanwfpv1dev.inf_arm64_" + folder.substr(folder.rfind('_') + 1);
  fs::rename(store_inf.parent_path(), store_inf.parent_path().parent_path() / moved);
  // The published INF finds its store copy through this file. It is pointed at the renamed folder
  // so that the refusal comes from the architecture and not from a missing copy.
  std::ofstream(inf_dir() / "oem4.pnf", std::ios::trunc) << moved << "/QuorvanWfpV1Dev.inf";
  auto foreign = uninstall_earlier_driver_package("oem4.inf");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Binding);
  EXPECT_TRUE(driver_store_location(inf_dir() / "oem4.inf"));

  // A published INF whose store copy is gone is not reported.
  fs::remove_all(store_inf.parent_path().parent_path() / moved);
  packages = enumerate_earlier_driver_packages();
  ASSERT_TRUE(packages.ok());
  // Of the three product packages, oem1 has been uninstalled and oem4 has lost its store copy,
  // which leaves oem2.
  EXPECT_EQ(packages.value(),
            (std::vector<EarlierDriverPackage>{{"oem2.inf", "quorvanwfpv1gen2.inf"}}));
}

}  // namespace
}  // namespace quorvan::migration
