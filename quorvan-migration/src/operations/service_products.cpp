// The route service's restart policy, the updater service and the product service inventory.

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "platform/files/program_folders.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
namespace svc = platform::service;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

MigrationError plain(Variant v) {
  return MigrationError::plain(v);
}
MigrationError native(std::string operation, const platform::Win32Error& error) {
  return MigrationError::native(std::move(operation), error.code);
}

const platform::ServiceFailureActions& product_policy() {
  static const platform::ServiceFailureActions policy{
      kProductResetPeriodS,
      "",
      "",
      {{svc::kActionRestart, 5'000}, {svc::kActionRestart, 30'000}, {svc::kActionRestart, 60'000}}};
  return policy;
}

// The two states of the restart policy, each proved after any write.
struct PolicyState {
  FailureActionsClass action_class;
  bool flag;
};

base::Result<bool, MigrationError> holds(const ServiceHandle& service, PolicyState want) {
  auto actions = read_failure_actions(service, true);
  if (!actions.ok()) return base::fail(actions.error());
  if (actions->action_class != want.action_class) return false;
  auto flag = query_failure_actions_flag(service);
  if (!flag.ok()) return base::fail(flag.error());
  return flag.value() == want.flag;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::uint32_t kUpdaterInspectRights = r::kReadControl | r::kQueryStatus | r::kQueryConfig;
constexpr std::uint32_t kUpdaterCreateRights =
    r::kWriteDac | r::kReadControl | r::kQueryStatus | r::kChangeConfig | r::kQueryConfig;
constexpr std::string_view kUpdaterSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCCR;;;BU)";

}  // namespace

// ---- route service restart policy ----

base::Result<void, MigrationError> configure_route_service_failure_actions(
    const ScManagerHandle& manager) {
  const PolicyState want{FailureActionsClass::product_restart, true};
  auto service =
      open_verified_runtime_service(manager, kRouteServiceKind, svc::kAutoStart,
                                    svc::kSidTypeRestricted, r::kStart | r::kChangeConfig);
  if (!service.ok()) return base::fail(service.error());
  auto actions = read_failure_actions(service.value(), true);
  if (!actions.ok()) return base::fail(actions.error());
  bool done = false;
  if (actions->action_class == FailureActionsClass::product_restart) {
    auto flag = query_failure_actions_flag(service.value());
    if (!flag.ok()) return base::fail(flag.error());
    done = flag.value();
  }
  if (!done) {
    auto written = ServiceApi::set_failure_actions(service.value(), product_policy());
    if (!written.ok()) {
      return base::fail(native("ChangeServiceConfig2W.route_failure_actions", written.error()));
    }
    auto flagged = ServiceApi::set_failure_actions_flag(service.value(), true);
    if (!flagged.ok()) {
      return base::fail(
          native("ChangeServiceConfig2W.route_failure_actions_flag", flagged.error()));
    }
  }
  auto again = open_runtime_service_for_kind(manager, kRouteServiceKind);
  if (!again.ok()) return base::fail(again.error());
  auto proved = holds(again.value(), want);
  if (!proved.ok()) return base::fail(proved.error());
  if (!proved.value()) return base::fail(MigrationError::Evidence);
  return {};
}

base::Result<void, MigrationError> hold_route_service_failure_actions(
    const ScManagerHandle& manager) {
  const PolicyState want{FailureActionsClass::none, false};
  auto service = open_verified_runtime_service(manager, kRouteServiceKind, svc::kAutoStart,
                                               svc::kSidTypeRestricted, r::kChangeConfig);
  if (!service.ok()) return base::fail(service.error());
  auto already = holds(service.value(), want);
  if (!already.ok()) return base::fail(already.error());
  if (!already.value()) {
    // An empty action list deletes the existing actions.
    auto written = ServiceApi::set_failure_actions(service.value(), {0, "", "", {}});
    if (!written.ok()) {
      return base::fail(
          native("ChangeServiceConfig2W.route_failure_actions_hold", written.error()));
    }
    auto flagged = ServiceApi::set_failure_actions_flag(service.value(), false);
    if (!flagged.ok()) {
      return base::fail(
          native("ChangeServiceConfig2W.route_failure_actions_flag_hold", flagged.error()));
    }
  }
  auto proved = holds(service.value(), want);
  if (!proved.ok()) return base::fail(proved.error());
  if (!proved.value()) return base::fail(MigrationError::Evidence);
  return {};
}

// ---- updater service ----

base::Result<std::filesystem::path, MigrationError> product_install_dir() {
  auto program_files = platform::program_files_dir();
  if (!program_files.ok()) return base::fail(program_files.error());
  return program_files.value() / "Quorvan";
}

base::Result<std::string, MigrationError> updater_service_command() {
  auto dir = product_install_dir();
  if (!dir.ok()) return base::fail(dir.error());
  return "\"" + (dir.value() / "QuorvanUpdate.exe").string() + "\"";
}

base::Result<ServiceHandle, MigrationError> inspect_updater_service(std::uint32_t extra_rights,
                                                                    bool allow_unhardened,
                                                                    std::uint32_t start_type,
                                                                    bool require_stopped) {
  auto manager = open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  auto opened = ServiceApi::open_service(manager.value(), kUpdaterServiceName,
                                         kUpdaterInspectRights | extra_rights);
  if (!opened.ok()) return base::fail(native("OpenServiceW", opened.error()));
  ServiceHandle service = std::move(opened.value());
  auto checked = verify_service_security_and_recovery(service, false);
  if (!checked.ok()) return base::fail(checked.error());
  auto config = ServiceApi::query_config(service);
  if (!config.ok()) return base::fail(MigrationError::Evidence);
  if (config->service_type != svc::kWin32OwnProcess || config->start_type != start_type ||
      config->error_control != svc::kErrorNormal || config->tag_id != 0) {
    return base::fail(MigrationError::Untrusted);
  }
  auto binary = config_text(config->binary_path_name);
  if (!binary.ok()) return base::fail(MigrationError::Evidence);
  auto command = updater_service_command();
  if (!command.ok()) return base::fail(command.error());
  if (binary.value() != command.value()) return base::fail(MigrationError::Untrusted);
  auto account = config_text(config->service_start_name);
  if (!account.ok() || account->empty()) return base::fail(MigrationError::Evidence);
  if (account.value() != "LocalSystem") return base::fail(MigrationError::Untrusted);
  for (const auto& dependency : config->dependencies) {
    auto text = config_text(dependency);
    if (!text.ok()) return base::fail(MigrationError::Evidence);
    if (!text->empty()) return base::fail(MigrationError::Untrusted);
  }
  auto group = config_text(config->load_order_group);
  if (!group.ok()) return base::fail(MigrationError::Evidence);
  if (!group->empty()) return base::fail(MigrationError::Untrusted);
  auto sid = ServiceApi::query_sid_type(service);
  if (!sid.ok()) return base::fail(MigrationError::Untrusted);
  const bool unhardened = sid.value() == svc::kSidTypeNone;
  if (!(sid.value() == svc::kSidTypeUnrestricted || (unhardened && allow_unhardened))) {
    return base::fail(MigrationError::Untrusted);
  }
  auto status = ServiceApi::query_status(service);
  if (!status.ok()) return base::fail(plain(Variant::PendingOperation));
  if ((require_stopped || unhardened) &&
      (status->status.current_state != svc::kStopped || status->process_id != 0)) {
    return base::fail(plain(Variant::PendingOperation));
  }
  return service;
}

base::Result<void, MigrationError> probe_updater_service() {
  auto service = inspect_updater_service(0, false, svc::kDemandStart, true);
  if (!service.ok()) return base::fail(service.error());
  return {};
}

base::Result<void, MigrationError> verify_updater_service() {
  auto service = inspect_updater_service(0, false, svc::kDemandStart, false);
  if (!service.ok()) return base::fail(service.error());
  return {};
}

base::Result<void, MigrationError> create_updater_service() {
  auto manager = open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  auto exists = probe_service_exists(manager.value(), kUpdaterServiceName);
  if (!exists.ok()) return base::fail(exists.error());
  std::optional<ServiceHandle> service;
  if (exists.value()) {
    auto inspected =
        inspect_updater_service(r::kWriteDac | r::kChangeConfig, true, svc::kDemandStart, true);
    if (!inspected.ok()) return base::fail(inspected.error());
    service.emplace(std::move(inspected.value()));
  } else {
    auto command = updater_service_command();
    if (!command.ok()) return base::fail(command.error());
    platform::CreateServiceRequest request;
    request.start_type = svc::kDemandStart;
    request.binary_path_name = command.value();
    request.service_start_name = "LocalSystem";
    auto created = ServiceApi::create_service(manager.value(), kUpdaterServiceName,
                                              kUpdaterCreateRights, request);
    if (!created.ok()) return base::fail(native("CreateServiceW", created.error()));
    service.emplace(std::move(created.value()));
  }
  auto descriptor = platform::object_security_from_sddl(kUpdaterSddl, 1);
  if (!descriptor.ok()) return base::fail(MigrationError::Persistence);
  if (!ServiceApi::set_object_security(*service, platform::kDaclSecurityInformation,
                                       descriptor.value())
           .ok() ||
      !ServiceApi::set_sid_type(*service, svc::kSidTypeUnrestricted).ok()) {
    return base::fail(MigrationError::Evidence);
  }
  service.reset();
  return probe_updater_service();
}

base::Result<void, MigrationError> start_updater_after_commit() {
  auto service = inspect_updater_service(r::kStart, false, svc::kDemandStart, false);
  if (!service.ok()) return base::fail(service.error());
  auto status = ServiceApi::query_status(service.value());
  if (!status.ok()) {
    return base::fail(native("QueryServiceStatusEx.public_driver", status.error()));
  }
  const auto state = status->status.current_state;
  if (state == svc::kStopped) {
    if (status->process_id != 0) return base::fail(plain(Variant::PendingOperation));
    auto started = ServiceApi::start(service.value());
    if (!started.ok() && started.error().code != platform::win32::kServiceAlreadyRunning) {
      return base::fail(native("StartServiceW.updater_after_commit", started.error()));
    }
    return {};
  }
  if (state == svc::kStartPending || state == svc::kRunning) return {};
  return base::fail(plain(Variant::PendingOperation));
}

// ---- product service inventory ----

base::Result<std::string, MigrationError> install_resume_service_command() {
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  return "\"" + (boundary.value() / "QuorvanRecovery.exe").string() + "\" --install-resume-service";
}

namespace {

// The signed-in client, a standard user, reads the service's status and nothing more: every
// allow entry for BUILTIN\Users grants exactly query configuration and query status, at least
// one does, and no deny entry takes either from anybody.
base::Result<void, MigrationError> verify_resume_access_list(const ServiceHandle& service) {
  auto security = ServiceApi::query_object_security(service, platform::kDaclSecurityInformation);
  if (!security.ok() || !security->dacl_present) return base::fail(MigrationError::Untrusted);
  auto users = platform::object_security_from_sddl("O:BU", 1);
  if (!users.ok() || !users->owner) return base::fail(MigrationError::Persistence);
  std::uint32_t granted = 0;
  for (const auto& entry : security->dacl) {
    if (entry.type != platform::kAccessAllowedAceType &&
        entry.type != platform::kAccessDeniedAceType) {
      return base::fail(MigrationError::Untrusted);
    }
    if (entry.sid.size() < 2 || entry.sid[0] != 1 || entry.sid[1] > 15 ||
        entry.size() != 16 + 4u * entry.sid[1]) {
      return base::fail(MigrationError::Untrusted);
    }
    if (entry.flags & platform::kInheritOnlyAce) continue;
    const auto mapped = platform::map_generic_mask(entry.mask, r::kServiceMapping) & 0x0FFFFFFFu;
    if (entry.type == platform::kAccessDeniedAceType) {
      if (mapped & (r::kQueryConfig | r::kQueryStatus)) {
        return base::fail(MigrationError::Untrusted);
      }
      continue;
    }
    if (entry.sid != *users->owner) continue;
    if (mapped != (r::kQueryConfig | r::kQueryStatus)) return base::fail(MigrationError::Untrusted);
    ++granted;
  }
  if (granted == 0) return base::fail(MigrationError::Untrusted);
  return {};
}

}  // namespace

namespace {

// A service that runs the recovery tool under LocalSystem as the installation registers it: own
// process, `start_type`, normal error control, no tag, `command`, no dependencies or group, no
// service SID, with the plain security and failure-settings check.
base::Result<ServiceHandle, MigrationError> verify_recovery_tool_service(
    const ScManagerHandle& manager, std::string_view name, std::uint32_t start_type,
    const std::function<base::Result<std::string, MigrationError>()>& command,
    bool check_access_list) {
  auto opened =
      ServiceApi::open_service(manager, name, r::kReadControl | r::kQueryStatus | r::kQueryConfig);
  if (!opened.ok()) return base::fail(native("OpenServiceW", opened.error()));
  ServiceHandle service = std::move(opened.value());
  if (auto checked = verify_service_security_and_recovery(service, false); !checked.ok()) {
    return base::fail(checked.error());
  }
  if (check_access_list) {
    if (auto access = verify_resume_access_list(service); !access.ok()) {
      return base::fail(access.error());
    }
  }
  auto config = ServiceApi::query_config(service);
  if (!config.ok()) return base::fail(MigrationError::Evidence);
  if (config->service_type != svc::kWin32OwnProcess || config->start_type != start_type ||
      config->error_control != svc::kErrorNormal || config->tag_id != 0) {
    return base::fail(MigrationError::Binding);
  }
  auto binary = config_text(config->binary_path_name);
  auto account = config_text(config->service_start_name);
  auto group = config_text(config->load_order_group);
  if (!binary.ok() || !account.ok() || !group.ok()) return base::fail(MigrationError::Evidence);
  auto expected = command();
  if (!expected.ok()) return base::fail(expected.error());
  if (binary.value() != expected.value() || account.value() != "LocalSystem" || !group->empty()) {
    return base::fail(MigrationError::Binding);
  }
  // An empty list, or one whose first string is empty.
  if (!config->dependencies.empty()) {
    auto first = config_text(config->dependencies.front());
    if (!first.ok()) return base::fail(MigrationError::Evidence);
    if (!first->empty()) return base::fail(MigrationError::Binding);
  }
  auto sid = ServiceApi::query_sid_type(service);
  if (!sid.ok() || sid.value() != svc::kSidTypeNone) return base::fail(MigrationError::Binding);
  return service;
}

}  // namespace

base::Result<ServiceHandle, MigrationError> verify_install_resume_service(
    const ScManagerHandle& manager, std::uint32_t start_type, bool check_access_list) {
  return verify_recovery_tool_service(manager, kInstallResumeServiceName, start_type,
                                      install_resume_service_command, check_access_list);
}

base::Result<ServiceHandle, MigrationError> open_verified_admission_reclaim_service(
    const ScManagerHandle& manager) {
  return verify_recovery_tool_service(manager, kAdmissionReclaimServiceName, svc::kDemandStart,
                                      admission_reclaim_service_command, false);
}

base::Result<void, MigrationError> enumerate_product_services(const ScManagerHandle& manager) {
  static constexpr std::string_view kEarlier[] = {
      "QuorvanRoute", "QuorvanV1DevRoute", "QuorvanV1OwnerBetaRoute", "QuorvanWfpV1Dev",
      "QuorvanWfp",   "Quorvan",           "QuorvanHelper",           "ZiloRouteHelper"};
  for (auto name : kEarlier) {
    auto exists = probe_service_exists(manager, name);
    if (!exists.ok()) return base::fail(exists.error());
    if (exists.value()) return base::fail(plain(Variant::UnsupportedOrigin));
  }
  // The model hands the whole list in one call, which is the last one.
  auto names = ServiceApi::enum_services(manager);
  if (!names.ok()) {
    return base::fail(native("EnumServicesStatusExW.public_pair", names.error()));
  }
  if (names->size() > 4'681) return base::fail(MigrationError::Evidence);
  static constexpr std::string_view kCurrent[] = {kUpdaterServiceName, kDriverServiceName,
                                                  kRouteServiceName, kRecoveryServiceName};
  const std::string resume = lower(kInstallResumeServiceName);
  std::set<std::string> seen;
  for (const auto& name : names.value()) {
    auto text = config_text(name);
    if (!text.ok()) return base::fail(MigrationError::Evidence);
    const std::string folded = lower(text.value());
    if (!seen.insert(folded).second) return base::fail(MigrationError::Evidence);
    if (folded == resume) {
      auto verified = verify_install_resume_service(manager, svc::kAutoStart, true);
      if (!verified.ok()) verified = verify_install_resume_service(manager, svc::kDisabled, true);
      if (!verified.ok()) return base::fail(verified.error());
      continue;
    }
    if (folded.find("quorvan") == std::string::npos && folded.find("zilo") == std::string::npos) {
      continue;
    }
    const bool current = std::any_of(std::begin(kCurrent), std::end(kCurrent), [&](auto known) {
      return known.size() == folded.size() && lower(known) == folded;
    });
    if (!current) return base::fail(plain(Variant::UnsupportedOrigin));
  }
  return {};
}

}  // namespace quorvan::migration
