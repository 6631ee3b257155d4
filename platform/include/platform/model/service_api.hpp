#pragma once

// The service manager calls the install library makes, in the shapes it reasons in: handles
// opened with access rights, the stored configuration, the service object's security, the
// second-level configuration items, status, start, control and delete. A call made on a handle
// without the right it needs fails with 5 (ERROR_ACCESS_DENIED), as it would on Windows. Every
// call can be made to fail with a chosen code from a test through the machine root's fault
// points, named after the Windows function ("OpenServiceW", "QueryServiceObjectSecurity", ...).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/model/service_security.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

class ScManagerHandle {
 public:
  std::uint32_t access() const { return access_; }

 private:
  friend class ServiceApi;
  ScManagerHandle(ServiceManagerClient client, std::uint32_t access)
      : client_(std::move(client)), access_(access) {}
  ServiceManagerClient client_;
  std::uint32_t access_;
};

class ServiceHandle {
 public:
  std::uint32_t access() const { return access_; }
  const std::string& name() const { return name_; }

 private:
  friend class ServiceApi;
  ServiceHandle(ServiceManagerClient client, std::string name, std::uint32_t access,
                std::shared_ptr<const ServiceHold> hold)
      : client_(std::move(client)), name_(std::move(name)), access_(access),
        hold_(std::move(hold)) {}
  ServiceManagerClient client_;
  std::string name_;
  std::uint32_t access_;
  std::shared_ptr<const ServiceHold> hold_;  // shared by copies; the last one closes the handle
};

// What QueryServiceConfigW gives: the binary path as one command line (the program path in
// double quotes, then the arguments, each after one blank).
struct QueryServiceConfig {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::string binary_path_name;
  std::string load_order_group;
  std::uint32_t tag_id = 0;
  std::vector<std::string> dependencies;
  std::string service_start_name;
};

// What CreateServiceW takes.
struct CreateServiceRequest {
  std::uint32_t service_type = service::kWin32OwnProcess;
  std::uint32_t start_type = service::kDemandStart;
  std::uint32_t error_control = service::kErrorNormal;
  std::string binary_path_name;  // a command line as above
  std::vector<std::string> dependencies;
  std::string service_start_name = "LocalSystem";
};

struct ServiceFailureActions {
  std::uint32_t reset_period_s = 0;
  std::string reboot_message;
  std::string command;
  std::vector<FailureAction> actions;
};

class ServiceApi {
 public:
  // OpenSCManagerW: 1722 when no service manager serves the machine root.
  static base::Result<ScManagerHandle, Win32Error> open_sc_manager(std::uint32_t access);
  // OpenServiceW: 1060 for a name that is not registered.
  static base::Result<ServiceHandle, Win32Error> open_service(const ScManagerHandle& manager,
                                                              std::string_view name,
                                                              std::uint32_t access);
  // CreateServiceW: 1073 when the name is taken, 1072 when it is marked for delete.
  static base::Result<ServiceHandle, Win32Error> create_service(
      const ScManagerHandle& manager, std::string_view name, std::uint32_t access,
      const CreateServiceRequest& request);
  // The names of every registered service (EnumServicesStatusExW).
  static base::Result<std::vector<std::string>, Win32Error> enum_services(
      const ScManagerHandle& manager);
  // One page of EnumServicesStatusExW at the process-information level into a buffer of
  // `buffer_bytes` (each entry takes 56 bytes and its two names' UTF-16 text; the model's
  // display name is the service name), continuing from `resume_handle`, which the call moves
  // past the page. `more` is the call's ERROR_MORE_DATA: names remain. Test knobs among the
  // fault files: "EnumServicesStatusExW.entries" holds at most that many entries a page,
  // "EnumServicesStatusExW.stuck" leaves the resume handle where it was.
  struct ServicePage {
    std::vector<std::string> names;
    bool more = false;
  };
  static base::Result<ServicePage, Win32Error> enum_services_page(const ScManagerHandle& manager,
                                                                  std::size_t buffer_bytes,
                                                                  std::uint32_t& resume_handle);

  static base::Result<QueryServiceConfig, Win32Error> query_config(const ServiceHandle& service);
  static base::Result<ObjectSecurity, Win32Error> query_object_security(
      const ServiceHandle& service, std::uint32_t information);
  // Replaces the parts `information` names.
  static base::Result<void, Win32Error> set_object_security(const ServiceHandle& service,
                                                            std::uint32_t information,
                                                            const ObjectSecurity& security);

  // ChangeServiceConfig2W / QueryServiceConfig2W items.
  static base::Result<ServiceFailureActions, Win32Error> query_failure_actions(
      const ServiceHandle& service);
  static base::Result<void, Win32Error> set_failure_actions(const ServiceHandle& service,
                                                            const ServiceFailureActions& actions);
  static base::Result<bool, Win32Error> query_failure_actions_flag(const ServiceHandle& service);
  static base::Result<void, Win32Error> set_failure_actions_flag(const ServiceHandle& service,
                                                                 bool on);
  static base::Result<std::uint32_t, Win32Error> query_sid_type(const ServiceHandle& service);
  static base::Result<void, Win32Error> set_sid_type(const ServiceHandle& service,
                                                     std::uint32_t sid_type);
  // ChangeServiceConfigW with every setting but the start type left as it is.
  static base::Result<void, Win32Error> change_start_type(const ServiceHandle& service,
                                                          std::uint32_t start_type);
  static base::Result<void, Win32Error> set_preshutdown_timeout(const ServiceHandle& service,
                                                                std::uint32_t timeout_ms);
  static base::Result<std::uint32_t, Win32Error> query_preshutdown_timeout(
      const ServiceHandle& service);
  static base::Result<std::vector<std::string>, Win32Error> query_required_privileges(
      const ServiceHandle& service);
  static base::Result<void, Win32Error> set_required_privileges(
      const ServiceHandle& service, const std::vector<std::string>& privileges);
  static base::Result<std::uint32_t, Win32Error> query_trigger_count(const ServiceHandle& service);

  static base::Result<ServiceStatusProcess, Win32Error> query_status(const ServiceHandle& service);
  // StartServiceW: 1056 when the service is already running.
  static base::Result<void, Win32Error> start(const ServiceHandle& service,
                                              const std::vector<std::string>& arguments = {});
  // ControlService: 1062 when the service is not running.
  static base::Result<ControlAnswer, Win32Error> control(const ServiceHandle& service,
                                                         std::uint32_t control);
  // NotifyServiceStatusChangeW with a bounded wait: the status once the service is in `state`;
  // 1062 once it is stopped with no restart coming, 1460 when the budget ends first.
  static base::Result<ServiceStatusProcess, Win32Error> wait_status(
      const ServiceHandle& service, std::uint32_t state, std::chrono::milliseconds budget);
  // DeleteService: marks the service for deletion; it goes once its process has ended.
  static base::Result<void, Win32Error> remove(const ServiceHandle& service);
};

// The command line of a program and its arguments, and back; a line that does not start with a
// quoted absolute path does not split.
std::string service_command_line(std::string_view program, const std::vector<std::string>& args);
std::optional<std::pair<std::string, std::vector<std::string>>> split_service_command_line(
    std::string_view line);

}  // namespace quorvan::platform
