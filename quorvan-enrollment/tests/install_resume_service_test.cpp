// The Install Resume service: its start arguments and, under the service manager, the stop code
// of each start.

#include "quorvan_enrollment/recovery/install_resume_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/model/service_manager.hpp"
#include "quorvan_migration/recovery/install_resume_codes.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using namespace std::chrono_literals;

TEST(InstallResumeArguments, TheServiceNameAloneOrWithOneOfItsTwoWords) {
  const struct {
    std::vector<std::string> arguments;
    std::optional<InstallResumeMode> mode;
  } cases[] = {
      {{"QuorvanInstallResume"}, InstallResumeMode::plain},
      {{"QuorvanInstallResume", "--from-setup"}, InstallResumeMode::from_setup},
      {{"QuorvanInstallResume", "--credentials"}, InstallResumeMode::credentials},
      {{"QuorvanInstallResume", "--From-Setup"}, std::nullopt},
      {{"QuorvanInstallResume", "--from-setup", "--credentials"}, std::nullopt},
      {{"QuorvanProtectionRecovery"}, std::nullopt},
      {{"QuorvanInstallResume", "\xc3"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_resume_mode(c.arguments), c.mode)
        << (c.arguments.size() > 1 ? c.arguments[1] : "");
  }
}

TEST(InstallResumeService, EachStartStopsWithTheCodeOfItsEnd) {
  // A program that is not the installation's own recovery program runs nothing.
  const std::uint32_t untrusted = 0x20000000u | 2u << 24;
  // With no store folder there is no installation to carry on: the folder's own refusal.
  const std::uint32_t no_store = 0x20000000u | 14u << 24;  // Persistence
  const struct {
    std::vector<std::string> arguments;
    bool from_boundary;
    bool store_folder;
    std::uint32_t win32;
    std::uint32_t specific;
  } cases[] = {
      {{"--from-setup"}, true, false, 1066, no_store},
      // A plain start finds no installation anchor in the store folder: nothing to do.
      {{}, true, true, 0, 0},
      // A credential is only taken for a committed installation.
      {{"--credentials"}, true, true, 1066, 0x20000000u | 6u << 24},
      {{"--credentials"}, false, true, 1066, untrusted},
      {{}, false, false, 1066, untrusted},
      {{"--resume"}, true, false, 1066, migration::kResumeArgumentsRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.arguments.empty() ? std::string("no argument") : c.arguments[0]) +
                 (c.from_boundary ? " from the Boundary folder" : " from the build"));
    test::TemporaryMachine machine;
    test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());
    auto scm = platform::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    platform::ServiceConfig config;
    config.binary_path = QUORVAN_RECOVERY_PROGRAM;
    if (c.from_boundary) {
      auto boundary = migration::gen2_boundary_dir();
      ASSERT_TRUE(boundary.ok());
      std::filesystem::create_directories(boundary.value());
      const auto copy = boundary.value() / "QuorvanRecovery.exe";
      std::filesystem::copy_file(QUORVAN_RECOVERY_PROGRAM, copy);
      config.binary_path = copy.string();
      // The product's folder, laid down plainly with it, as its installer made it.
      ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine.root()));
    }
    if (c.store_folder) {
      ASSERT_TRUE(migration::open_or_create_store_directory().ok());
    }
    config.arguments = {"--install-resume-service"};
    ASSERT_TRUE(scm->create_service(migration::kInstallResumeServiceName, config).ok());
    ASSERT_TRUE(scm->start_service(migration::kInstallResumeServiceName, c.arguments).ok());
    auto stopped =
        scm->wait_for_state(migration::kInstallResumeServiceName, platform::service::kStopped, 30s);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->status.win32_exit_code, c.win32);
    EXPECT_EQ(stopped->status.service_specific_exit_code, c.specific);
    // No control is accepted.
    EXPECT_EQ(stopped->status.controls_accepted, 0u);
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
