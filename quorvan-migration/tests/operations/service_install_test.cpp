#include "quorvan_migration/operations/service_install.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using platform::ServiceConfig;
using Variant = MigrationError::Variant;
namespace svc = platform::service;

class ServiceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    manager_.emplace(std::move(manager.value()));
  }

  void fault(std::string_view operation, std::uint32_t code) {
    ASSERT_TRUE(platform::set_injected_fault(machine_.root(), operation, code).ok());
  }

  // Edits a registered service's record behind the installer's back.
  void tamper(std::string_view name, const std::function<void(ServiceConfig&)>& edit) {
    auto config = client_->query_service_config(name);
    ASSERT_TRUE(config.ok());
    edit(config.value());
    ASSERT_TRUE(client_->change_service_config(name, config.value()).ok());
  }

  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
  std::optional<ScManagerHandle> manager_;
};

std::string boundary_program(std::string_view program) {
  auto dir = gen2_boundary_dir();
  return dir.ok() ? (dir.value() / program).string() : std::string();
}

TEST_F(ServiceInstallTest, EnsureRegistersBothRuntimeServicesExactly) {
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRecoveryServiceKind).ok());

  auto route = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->binary_path, boundary_program("QuorvanGen2RouteService.exe"));
  EXPECT_EQ(route->arguments, std::vector<std::string>{"--gen2-service"});
  EXPECT_EQ(route->start_type, svc::kAutoStart);
  EXPECT_EQ(route->sid_type, svc::kSidTypeRestricted);
  EXPECT_EQ(route->preshutdown_timeout_ms, 20'000u);
  EXPECT_EQ(route->dependencies, std::vector<std::string>{"QuorvanWfpV1Gen2"});
  auto recovery = client_->query_service_config(kRecoveryServiceName);
  ASSERT_TRUE(recovery.ok());
  EXPECT_EQ(recovery->arguments, std::vector<std::string>{"--recovery-service"});
  EXPECT_EQ(recovery->start_type, svc::kDemandStart);
  EXPECT_EQ(recovery->preshutdown_timeout_ms, 0u);

  // A second run only verifies, and a registration changed since then is refused, not repaired.
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  tamper(kRouteServiceName, [](ServiceConfig& c) { c.arguments = {"--other"}; });
  auto again = ensure_runtime_service(*manager_, kRouteServiceKind);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().variant(), Variant::Evidence);
  auto kept = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->arguments, std::vector<std::string>{"--other"});
}

// Each change of a good registration and the error opening it verified gives.
TEST_F(ServiceInstallTest, VerifiedOpenRefusesEveryForeignRegistration) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::function<void(ServiceConfig&)> edit;
    std::optional<Variant> want;  // none: still accepted
  };
  const Case cases[] = {
      {"foreign owner", 1,
       [](ServiceConfig& c) { c.security = "O:BU" + c.security.substr(c.security.find("D:")); },
       Variant::Evidence},
      {"no owner", 1,
       [](ServiceConfig& c) { c.security = c.security.substr(c.security.find("D:")); },
       Variant::Untrusted},
      {"no access list", 1, [](ServiceConfig& c) { c.security = "O:SY"; }, Variant::Evidence},
      {"users may start", 1, [](ServiceConfig& c) { c.security += "(A;;RP;;;BU)"; },
       Variant::Evidence},
      {"interactive users get all", 1, [](ServiceConfig& c) { c.security += "(A;;GA;;;IU)"; },
       Variant::Evidence},
      {"users may only query", 1, [](ServiceConfig& c) { c.security += "(A;;CCLC;;;BU)"; },
       std::nullopt},
      {"a deny entry for everyone", 1, [](ServiceConfig& c) { c.security += "(D;;GA;;;WD)"; },
       std::nullopt},
      {"a start trigger", 1, [](ServiceConfig& c) { c.triggers = {"network"}; }, Variant::Evidence},
      {"a reboot action", 1,
       [](ServiceConfig& c) {
         c.failure_actions = {{svc::kActionReboot, 1000}};
       },
       Variant::Evidence},
      {"a failure command", 2, [](ServiceConfig& c) { c.failure_command = "x"; },
       Variant::Evidence},
      {"a reboot message", 1, [](ServiceConfig& c) { c.reboot_message = "bye"; },
       Variant::Evidence},
      {"recovery with a restart action", 2,
       [](ServiceConfig& c) {
         c.failure_actions = {{svc::kActionRestart, 5000}};
       },
       Variant::Evidence},
      {"route with the product policy", 1,
       [](ServiceConfig& c) {
         c.reset_period_s = kProductResetPeriodS;
         c.failure_actions = {{1, 5000}, {1, 30000}, {1, 60000}};
       },
       std::nullopt},
      {"another program", 1, [](ServiceConfig& c) { c.binary_path += "x"; }, Variant::Evidence},
      {"program path in other case", 1,
       [](ServiceConfig& c) {
         c.binary_path[1] = static_cast<char>(std::toupper(c.binary_path[1]));
       },
       Variant::Evidence},
      {"another argument", 2, [](ServiceConfig& c) { c.arguments = {"--gen2-service"}; },
       Variant::Evidence},
      {"another account", 1,
       [](ServiceConfig& c) { c.service_identity = "NT AUTHORITY\\LocalService"; },
       Variant::Evidence},
      {"on-demand route service", 1, [](ServiceConfig& c) { c.start_type = svc::kDemandStart; },
       Variant::Evidence},
      {"a second dependency", 1, [](ServiceConfig& c) { c.dependencies.push_back("Tcpip"); },
       Variant::Evidence},
      {"no dependency", 2, [](ServiceConfig& c) { c.dependencies.clear(); }, Variant::Evidence},
      {"dependency in other case", 1,
       [](ServiceConfig& c) { c.dependencies = {"quorvanwfpv1gen2"}; }, Variant::Evidence},
      {"unrestricted service SID", 1,
       [](ServiceConfig& c) { c.sid_type = svc::kSidTypeUnrestricted; }, Variant::Evidence},
      {"a load order group", 2, [](ServiceConfig& c) { c.load_order_group = "NetworkProvider"; },
       Variant::Evidence},
      {"a tag", 2, [](ServiceConfig& c) { c.tag = 3; }, Variant::Evidence},
      {"a kernel driver type", 2, [](ServiceConfig& c) { c.service_type = svc::kKernelDriver; },
       Variant::Evidence},
      {"error control ignore", 1, [](ServiceConfig& c) { c.error_control = 0; }, Variant::Evidence},
  };
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRecoveryServiceKind).ok());
  for (const auto& c : cases) {
    const auto name = c.kind == 1 ? kRouteServiceName : kRecoveryServiceName;
    auto good = client_->query_service_config(name);
    ASSERT_TRUE(good.ok());
    tamper(name, c.edit);
    auto opened = open_runtime_service_for_kind(*manager_, c.kind);
    if (c.want) {
      ASSERT_FALSE(opened.ok()) << c.what;
      EXPECT_EQ(opened.error().variant(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(opened.ok()) << c.what;
    }
    ASSERT_TRUE(client_->change_service_config(name, good.value()).ok());
  }
}

TEST_F(ServiceInstallTest, InteractiveUserAccessIsExactlyTheRouteServiceQueryGrant) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::string sddl;
    bool ok;
  };
  const Case cases[] = {
      {"route as registered", 1, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;IU)", true},
      {"route without the grant", 1, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)", false},
      {"route grant twice", 1, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CC;;;IU)(A;;LC;;;IU)", false},
      {"route grant with more", 1, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCLO;;;IU)", false},
      {"route with a query deny", 1, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;IU)(D;;LC;;;AU)",
       false},
      {"route grant inherit-only", 1, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;IO;CCLC;;;IU)", false},
      {"recovery as registered", 2, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)", true},
      {"recovery with the grant", 2, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;IU)", false},
      {"recovery inherit-only grant", 2, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;IO;CCLC;;;IU)", true},
  };
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRecoveryServiceKind).ok());
  for (const auto& c : cases) {
    const auto name = c.kind == 1 ? kRouteServiceName : kRecoveryServiceName;
    tamper(name, [&](ServiceConfig& config) { config.security = c.sddl; });
    auto service =
        open_service_with_access(*manager_, name, platform::service_rights::kReadControl);
    ASSERT_TRUE(service.ok());
    auto checked = verify_interactive_user_access(service.value(), c.kind);
    EXPECT_EQ(checked.ok(), c.ok) << c.what;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().variant(), Variant::Untrusted) << c.what;
    }
  }
}

TEST_F(ServiceInstallTest, RouteRestartDriftIsNoticedOncePerProcess) {
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  tamper(kRouteServiceName, [](ServiceConfig& c) {
    c.reset_period_s = 0;
    c.failure_actions = {{svc::kActionRestart, 1000}};
  });
  const bool before = drift_notice_written();
  ::testing::internal::CaptureStderr();
  auto first = open_runtime_service_for_kind(*manager_, kRouteServiceKind);
  auto second = open_runtime_service_for_kind(*manager_, kRouteServiceKind);
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(drift_notice_written());
  const std::string line =
      "{\"route_service_failure_actions_drift\":{\"accepted\":\"restart_or_none_only\","
      "\"actions\":1,\"reset_s\":0}}\n";
  EXPECT_EQ(drift_notice_line(1, 0), line);
  // Once per process: nothing when an earlier test of this process wrote it already.
  EXPECT_EQ(written, before ? "" : line);
}

TEST_F(ServiceInstallTest, HardenBringsAnEarlierRegistrationForward) {
  // Missing: nothing to harden, and nothing created.
  ASSERT_TRUE(harden_runtime_service(*manager_, kRouteServiceKind).ok());
  EXPECT_FALSE(client_->query_service_config(kRouteServiceName).ok());

  // An earlier release's registration: no service SID, no access list of the product's.
  ServiceConfig old;
  old.binary_path = boundary_program("QuorvanGen2RouteService.exe");
  old.arguments = {"--gen2-service"};
  old.start_type = svc::kAutoStart;
  old.dependencies = {"QuorvanWfpV1Gen2"};
  ASSERT_TRUE(client_->create_service(kRouteServiceName, old).ok());
  auto before = open_runtime_service_for_kind(*manager_, kRouteServiceKind);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().variant(), Variant::Evidence);

  ASSERT_TRUE(harden_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(open_runtime_service_for_kind(*manager_, kRouteServiceKind).ok());
  auto hardened = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(hardened.ok());
  EXPECT_EQ(hardened->sid_type, svc::kSidTypeRestricted);
  // Harden again is a no-op that still proves the result.
  ASSERT_TRUE(harden_runtime_service(*manager_, kRouteServiceKind).ok());
}

TEST_F(ServiceInstallTest, WindowsFailuresCarryTheirOperationText) {
  auto unknown = ensure_runtime_service(*manager_, 3);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().variant(), Variant::Evidence);

  fault("CreateServiceW", 5);
  auto created = ensure_runtime_service(*manager_, kRouteServiceKind);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), MigrationError::native("CreateServiceW", 5));
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "CreateServiceW", std::nullopt).ok());

  // Security applied after creation fails: the registration stays and later opens refuse it.
  fault("ChangeServiceConfig2W.service_sid_info", 5);
  auto half = ensure_runtime_service(*manager_, kRouteServiceKind);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().variant(), Variant::Evidence);
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(),
                                           "ChangeServiceConfig2W.service_sid_info", std::nullopt)
                  .ok());
  EXPECT_TRUE(client_->query_service_config(kRouteServiceName).ok());
  EXPECT_FALSE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(harden_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());

  auto absent = probe_service_exists(*manager_, "NotThere");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value());
  fault("OpenServiceW", 5);
  auto denied = probe_service_exists(*manager_, kRouteServiceName);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), MigrationError::native("OpenServiceW.exact-probe", 5));
  auto opened = open_service_with_access(*manager_, kRouteServiceName, 1);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), MigrationError::native("OpenServiceW", 5));

  fault("OpenSCManagerW", 1722);
  auto manager = open_service_manager();
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error(), MigrationError::native("OpenSCManagerW", 1722));
  fault("GetWindowsDirectoryW", 8);
  auto windows = windows_directory();
  ASSERT_FALSE(windows.ok());
  EXPECT_EQ(windows.error(), MigrationError::native("GetWindowsDirectoryW.public", 8));
}

TEST_F(ServiceInstallTest, ProcessIdOnlyOfARunningService) {
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRecoveryServiceKind).ok());
  auto service = open_runtime_service_for_kind(*manager_, kRecoveryServiceKind);
  ASSERT_TRUE(service.ok());
  auto pid = query_service_process_id(service.value());
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().variant(), Variant::PendingOperation);
}

TEST(ServiceStrings, WideStringsAreBoundedAndStrict) {
  std::u16string longest(32'767, u'a');
  auto accepted = wide_config_string(longest.c_str());
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->size(), 32'767u);
  std::u16string too_long(32'768, u'a');
  too_long.push_back(0);
  EXPECT_FALSE(wide_config_string(too_long.c_str()).ok());
  EXPECT_FALSE(wide_config_string(nullptr).ok());
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
  EXPECT_FALSE(wide_config_string(unpaired).ok());
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  auto joined = wide_config_string(pair);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value(), "\xF0\x9F\x98\x80");
  auto empty = wide_config_string(u"");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");

  const char16_t inf[] = u"oem7.inf\0\0\0";
  struct Case {
    std::size_t capacity;
    std::uint32_t reported;
    bool ok;
  };
  const Case cases[] = {{12, 9, true},   {12, 0, true}, {12, 8, false},
                        {12, 10, false}, {8, 0, false}, {0, 0, false}};
  for (const auto& c : cases) {
    auto read = wide_result_string(inf, c.capacity, c.reported);
    EXPECT_EQ(read.ok(), c.ok) << c.capacity << " " << c.reported;
    if (read.ok()) {
      EXPECT_EQ(read.value(), "oem7.inf");
    }
  }
  EXPECT_FALSE(wide_result_string(u"\0x", 2, 0).ok());
}

TEST_F(ServiceInstallTest, RestartPolicyIsSetAndHeldAndProvedEachTime) {
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(configure_route_service_failure_actions(*manager_).ok());
  auto set = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->reset_period_s, kProductResetPeriodS);
  EXPECT_EQ(set->failure_actions,
            (std::vector<platform::FailureAction>{{1, 5000}, {1, 30000}, {1, 60000}}));
  EXPECT_TRUE(set->failure_actions_on_non_crash_failures);
  // Already set: nothing is written, so a write fault does not matter.
  fault("ChangeServiceConfig2W.failure_actions", 5);
  EXPECT_TRUE(configure_route_service_failure_actions(*manager_).ok());

  auto held = hold_route_service_failure_actions(*manager_);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(),
            MigrationError::native("ChangeServiceConfig2W.route_failure_actions_hold", 5));
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "ChangeServiceConfig2W.failure_actions",
                                           std::nullopt)
                  .ok());
  ASSERT_TRUE(hold_route_service_failure_actions(*manager_).ok());
  auto cleared = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->failure_actions.empty());
  EXPECT_FALSE(cleared->failure_actions_on_non_crash_failures);

  fault("ChangeServiceConfig2W.failure_actions_flag", 87);
  auto flag = configure_route_service_failure_actions(*manager_);
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error(),
            MigrationError::native("ChangeServiceConfig2W.route_failure_actions_flag", 87));
}

TEST_F(ServiceInstallTest, UpdaterIsRegisteredHardenedAndInspected) {
  ASSERT_TRUE(create_updater_service().ok());
  auto updater = client_->query_service_config(kUpdaterServiceName);
  ASSERT_TRUE(updater.ok());
  EXPECT_EQ(updater->sid_type, svc::kSidTypeUnrestricted);
  EXPECT_TRUE(updater->arguments.empty());
  EXPECT_TRUE(probe_updater_service().ok());
  EXPECT_TRUE(verify_updater_service().ok());
  ASSERT_TRUE(create_updater_service().ok());  // re-hardening in place

  struct Case {
    const char* what;
    std::function<void(ServiceConfig&)> edit;
    Variant want;
  };
  const Case cases[] = {
      {"local service account",
       [](ServiceConfig& c) { c.service_identity = "NT AUTHORITY\\LocalService"; },
       Variant::Untrusted},
      {"another folder", [](ServiceConfig& c) { c.binary_path = "/opt/QuorvanUpdate.exe"; },
       Variant::Untrusted},
      {"an overlong path", [](ServiceConfig& c) { c.binary_path = "/" + std::string(40'000, 'a'); },
       Variant::Evidence},
      {"a dependency", [](ServiceConfig& c) { c.dependencies = {"Tcpip"}; }, Variant::Untrusted},
      {"restricted SID", [](ServiceConfig& c) { c.sid_type = svc::kSidTypeRestricted; },
       Variant::Untrusted},
      {"unhardened", [](ServiceConfig& c) { c.sid_type = svc::kSidTypeNone; }, Variant::Untrusted},
      {"automatic start", [](ServiceConfig& c) { c.start_type = svc::kAutoStart; },
       Variant::Untrusted},
      {"users may stop it", [](ServiceConfig& c) { c.security += "(A;;WP;;;BU)"; },
       Variant::Evidence},
      {"a failure action",
       [](ServiceConfig& c) {
         c.failure_actions = {{1, 1000}};
       },
       Variant::Evidence},
  };
  auto good = client_->query_service_config(kUpdaterServiceName);
  ASSERT_TRUE(good.ok());
  for (const auto& c : cases) {
    tamper(kUpdaterServiceName, c.edit);
    auto probed = probe_updater_service();
    ASSERT_FALSE(probed.ok()) << c.what;
    EXPECT_EQ(probed.error().variant(), c.want) << c.what;
    ASSERT_TRUE(client_->change_service_config(kUpdaterServiceName, good.value()).ok());
  }
  // An earlier release's registration without a service SID is hardened in place.
  tamper(kUpdaterServiceName, [](ServiceConfig& c) {
    c.sid_type = svc::kSidTypeNone;
    c.security = std::string(svc::kDefaultServiceSecurity);
  });
  ASSERT_TRUE(create_updater_service().ok());
  EXPECT_TRUE(probe_updater_service().ok());

  fault("StartServiceW", 1058);
  auto started = start_updater_after_commit();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), MigrationError::native("StartServiceW.updater_after_commit", 1058));
  fault("StartServiceW", 1056);
  EXPECT_TRUE(start_updater_after_commit().ok());
}

TEST_F(ServiceInstallTest, InventoryAcceptsOnlyTheCurrentProductsServices) {
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRecoveryServiceKind).ok());
  ASSERT_TRUE(create_updater_service().ok());
  ServiceConfig other;
  other.binary_path = "/bin/true";
  ASSERT_TRUE(client_->create_service("QuorvanWfpV1Gen2", other).ok());
  ASSERT_TRUE(client_->create_service("Spooler", other).ok());
  ASSERT_TRUE(enumerate_product_services(*manager_).ok());

  struct Case {
    const char* name;
    std::optional<Variant> want;
  };
  const Case cases[] = {
      {"quorvanupdate_x", Variant::UnsupportedOrigin},
      {"QuorvanAdmissionReclaim", Variant::UnsupportedOrigin},
      {"QuorvanUpdatex", Variant::UnsupportedOrigin},
      {"QuorvanWfp", Variant::UnsupportedOrigin},
      {"Mozilo", Variant::UnsupportedOrigin},
      {"QUORVANGEN2ROUTESERVICEX", Variant::UnsupportedOrigin},
      {"NetLogon", std::nullopt},
      // Under the Install Resume service's name, but not its registration.
      {"QuorvanInstallResume", Variant::Untrusted},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client_->create_service(c.name, other).ok()) << c.name;
    auto checked = enumerate_product_services(*manager_);
    if (c.want) {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().variant(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(checked.ok()) << c.name;
    }
    ASSERT_TRUE(client_->delete_service(c.name).ok());
  }
  fault("EnumServicesStatusExW", 5);
  auto failed = enumerate_product_services(*manager_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MigrationError::native("EnumServicesStatusExW.public_pair", 5));
}

// The Install Resume service as the installation registers it.
ServiceConfig install_resume_registration() {
  ServiceConfig config;
  config.binary_path = boundary_program("QuorvanRecovery.exe");
  config.arguments = {"--install-resume-service"};
  config.start_type = svc::kAutoStart;
  config.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
  return config;
}

TEST_F(ServiceInstallTest, TheInstallResumeRegistrationIsExact) {
  ASSERT_TRUE(
      client_->create_service(kInstallResumeServiceName, install_resume_registration()).ok());
  auto command = install_resume_service_command();
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command.value(),
            "\"" + boundary_program("QuorvanRecovery.exe") + "\" --install-resume-service");
  ASSERT_TRUE(verify_install_resume_service(*manager_, svc::kAutoStart, true).ok());
  ASSERT_TRUE(enumerate_product_services(*manager_).ok());
  // The removal code accepts it disabled too; the inventory tries that second.
  tamper(kInstallResumeServiceName, [](ServiceConfig& c) { c.start_type = svc::kDisabled; });
  EXPECT_TRUE(enumerate_product_services(*manager_).ok());

  struct Case {
    const char* what;
    std::function<void(ServiceConfig&)> edit;
    Variant with_access_list;
    bool plain_passes;  // the same registration without the access-list rule
  };
  const Case cases[] = {
      {"demand start", [](ServiceConfig& c) { c.start_type = svc::kDemandStart; }, Variant::Binding,
       false},
      {"another argument", [](ServiceConfig& c) { c.arguments = {"--recovery-service"}; },
       Variant::Binding, false},
      {"another program", [](ServiceConfig& c) { c.binary_path = "/bin/true"; }, Variant::Binding,
       false},
      {"another account",
       [](ServiceConfig& c) { c.service_identity = "NT AUTHORITY\\LocalService"; },
       Variant::Binding, false},
      {"a service SID", [](ServiceConfig& c) { c.sid_type = svc::kSidTypeUnrestricted; },
       Variant::Binding, false},
      {"a dependency", [](ServiceConfig& c) { c.dependencies = {"Spooler"}; }, Variant::Binding,
       false},
      {"a load order group", [](ServiceConfig& c) { c.load_order_group = "Base"; },
       Variant::Binding, false},
      {"users may also list its dependents",
       [](ServiceConfig& c) { c.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCSW;;;BU)"; },
       Variant::Untrusted, true},
      {"users may also start it",
       [](ServiceConfig& c) { c.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCRP;;;BU)"; },
       Variant::Evidence, false},
      {"users may not read it",
       [](ServiceConfig& c) { c.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)"; }, Variant::Untrusted,
       true},
      {"status denied to everyone",
       [](ServiceConfig& c) {
         c.security = "O:SYD:P(D;;LC;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
       },
       Variant::Untrusted, true},
      {"a foreign owner",
       [](ServiceConfig& c) { c.security = "O:BUD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)"; },
       Variant::Evidence, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client_->delete_service(kInstallResumeServiceName).ok());
    ServiceConfig config = install_resume_registration();
    c.edit(config);
    ASSERT_TRUE(client_->create_service(kInstallResumeServiceName, config).ok()) << c.what;
    auto checked = verify_install_resume_service(*manager_, svc::kAutoStart, true);
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error().variant(), c.with_access_list)
        << c.what << ": " << checked.error().debug();
    EXPECT_EQ(verify_install_resume_service(*manager_, svc::kAutoStart, false).ok(), c.plain_passes)
        << c.what;
    auto inventory = enumerate_product_services(*manager_);
    ASSERT_FALSE(inventory.ok()) << c.what;
  }
  fault("OpenServiceW", 5);
  auto denied = verify_install_resume_service(*manager_, svc::kAutoStart, true);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), MigrationError::native("OpenServiceW", 5));
}

// The service program installed under a registration's program path.
void install_program(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink(QUORVAN_TEST_SERVICE, path);
}

TEST_F(ServiceInstallTest, RuntimeServicesStartStopAndGo) {
  // The driver the runtime services depend on, loaded.
  ASSERT_TRUE(test::run_standin_driver(*client_, QUORVAN_TEST_SERVICE));
  auto boundary = gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  install_program(boundary.value() / "QuorvanRecovery.exe");
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRecoveryServiceKind).ok());
  auto service =
      open_verified_runtime_service(*manager_, kRecoveryServiceKind, svc::kDemandStart,
                                    svc::kSidTypeRestricted, platform::service_rights::kStop);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(platform::ServiceApi::start(service.value()).ok());
  auto running =
      client_->wait_for_state(kRecoveryServiceName, svc::kRunning, std::chrono::seconds(30));
  ASSERT_TRUE(running.ok());
  auto pid = query_service_process_id(service.value());
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(pid.value(), running->process_id);
  auto again = platform::ServiceApi::start(service.value());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, platform::win32::kServiceAlreadyRunning);
  // A running registration is not hardened under it.
  auto harden = harden_runtime_service(*manager_, kRecoveryServiceKind);
  ASSERT_FALSE(harden.ok());
  EXPECT_EQ(harden.error(), MigrationError::Evidence);

  // Deleting needs its own right; a running service is only marked, and its name stays taken.
  auto denied = platform::ServiceApi::remove(service.value());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, platform::win32::kAccessDenied);
  auto deletable =
      open_service_with_access(*manager_, kRecoveryServiceName, platform::service_rights::kDelete);
  ASSERT_TRUE(deletable.ok());
  ASSERT_TRUE(platform::ServiceApi::remove(deletable.value()).ok());
  platform::CreateServiceRequest request;
  request.binary_path_name = "\"/bin/true\"";
  auto recreated = platform::ServiceApi::create_service(
      *manager_, kRecoveryServiceName, platform::service_rights::kQueryConfig, request);
  ASSERT_FALSE(recreated.ok());
  EXPECT_EQ(recreated.error().code, platform::win32::kServiceMarkedForDelete);

  ASSERT_TRUE(platform::ServiceApi::control(service.value(), svc::kControlStop).ok());
  auto stopped =
      client_->wait_for_state(kRecoveryServiceName, svc::kStopped, std::chrono::seconds(30));
  ASSERT_TRUE(stopped.ok());
  auto not_active = platform::ServiceApi::control(service.value(), svc::kControlStop);
  ASSERT_FALSE(not_active.ok());
  EXPECT_EQ(not_active.error().code, platform::win32::kServiceNotActive);
}

TEST_F(ServiceInstallTest, AStoppedServiceIsDeletedAtOnce) {
  ASSERT_TRUE(ensure_runtime_service(*manager_, kRouteServiceKind).ok());
  {
    auto deletable =
        open_service_with_access(*manager_, kRouteServiceName, platform::service_rights::kDelete);
    ASSERT_TRUE(deletable.ok());
    ASSERT_TRUE(platform::ServiceApi::remove(deletable.value()).ok());
    // Marked while a handle is open, as on Windows.
    auto marked = probe_service_exists(*manager_, kRouteServiceName);
    ASSERT_TRUE(marked.ok());
    EXPECT_TRUE(marked.value());
  }
  auto gone = probe_service_exists(*manager_, kRouteServiceName);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone.value());
  auto opened = open_runtime_service_for_kind(*manager_, kRouteServiceKind);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), MigrationError::native("OpenServiceW", 1060));
}

TEST_F(ServiceInstallTest, TheUpdaterStartsAfterACommitWithoutBeingAwaited) {
  auto dir = product_install_dir();
  ASSERT_TRUE(dir.ok());
  install_program(dir.value() / "QuorvanUpdate.exe");
  ASSERT_TRUE(create_updater_service().ok());
  ASSERT_TRUE(start_updater_after_commit().ok());
  ASSERT_TRUE(
      client_->wait_for_state(kUpdaterServiceName, svc::kRunning, std::chrono::seconds(30)).ok());
  // Running: verified, but not what a step that needs it stopped accepts.
  EXPECT_TRUE(verify_updater_service().ok());
  auto probed = probe_updater_service();
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().variant(), Variant::PendingOperation);
  auto rehardened = create_updater_service();
  ASSERT_FALSE(rehardened.ok());
  EXPECT_EQ(rehardened.error().variant(), Variant::PendingOperation);
  // Already running: success without another start.
  fault("StartServiceW", 1058);
  EXPECT_TRUE(start_updater_after_commit().ok());
  ASSERT_TRUE(client_->stop_service(kUpdaterServiceName).ok());
  ASSERT_TRUE(
      client_->wait_for_state(kUpdaterServiceName, svc::kStopped, std::chrono::seconds(30)).ok());
}

}  // namespace
}  // namespace quorvan::migration
