// The Install Resume service: its start arguments and, under the service manager, the stop code
// of each start.

#include "quorvan_enrollment/install_resume_service.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/service_manager.hpp"
#include "quorvan_migration/install_resume_codes.hpp"
#include "quorvan_migration/service_install.hpp"
#include "testing/temporary_machine.hpp"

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
  const std::uint32_t run_absent =
      0x31000000u | (std::uint32_t{migration::fold_tag(kInstallResumeRunAbsent)} << 16);
  const struct {
    std::vector<std::string> arguments;
    std::uint32_t specific;
  } cases[] = {
      {{"--from-setup"}, run_absent},
      {{}, run_absent},
      {{"--resume"}, migration::kResumeArgumentsRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no argument" : c.arguments[0]);
    test::TemporaryMachine machine;
    test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());
    auto scm = platform::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    platform::ServiceConfig config;
    config.binary_path = QUORVAN_RECOVERY_PROGRAM;
    config.arguments = {"--install-resume-service"};
    ASSERT_TRUE(scm->create_service(migration::kInstallResumeServiceName, config).ok());
    ASSERT_TRUE(scm->start_service(migration::kInstallResumeServiceName, c.arguments).ok());
    auto stopped =
        scm->wait_for_state(migration::kInstallResumeServiceName, platform::service::kStopped, 30s);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->status.win32_exit_code, 1066u);
    EXPECT_EQ(stopped->status.service_specific_exit_code, c.specific);
    // No control is accepted.
    EXPECT_EQ(stopped->status.controls_accepted, 0u);
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
