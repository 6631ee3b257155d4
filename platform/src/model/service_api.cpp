/*
 * Models the Win32 service control manager calls on top of a ServiceManagerClient. Opening the
 * manager yields a handle that carries a client and the access asked for, and opening or creating
 * a service through it yields a service handle with its own access, name and hold. Later calls
 * first check the handle's access through the gate, then work on a copy of its client. Setters of
 * configuration read the whole stored record, change a few fields and write it back, while status,
 * start, stop and delete requests go straight to the client.
 */
#include "platform/model/service_api.hpp"

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {
namespace {

namespace r = service_rights;

// An injected fault is looked up before the rights, so it wins even over a handle that lacks
// access. All needed bits must be held: with two bits needed and one held the answer is access
// denied. A needed mask of 0 passes for any handle.
base::Result<void, Win32Error> gate(std::string_view operation, std::uint32_t held,
                                    std::uint32_t needed) {
  if (auto code = injected_fault(operation)) return base::fail(Win32Error{*code});
  if ((held & needed) != needed) return base::fail(Win32Error{win32::kAccessDenied});
  return {};
}

// Returns from the enclosing function when the gate refuses, so it has to stand before any work
// that must not happen without the right. The do/while wrapper makes it a single statement that
// takes a semicolon.
#define QUORVAN_GATE(op, held, needed)                 \
  do {                                                 \
    auto gated = gate(op, held, needed);               \
    if (!gated.ok()) return base::fail(gated.error()); \
  } while (false)

// Read, change and store a service's record in one step.
template <class Change>
base::Result<void, Win32Error> update(ServiceManagerClient client, const std::string& name,
                                      Change&& change) {
  // A failed query returns before the change runs. Fields the change leaves alone are written back
  // as they were read.
  auto config = client.query_service_config(name);
  if (!config.ok()) return base::fail(config.error());
  change(config.value());
  return client.change_service_config(name, config.value());
}

}  // namespace

// Only the program is quoted. Arguments are joined with single blanks and no quoting, so an
// argument must hold no blank if split_service_command_line is to give the same list back. Program
// /opt/a with arguments -k and x gives "/opt/a" -k x.
std::string service_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) line += " " + a;
  return line;
}

// Reverses service_command_line and accepts only its form: a quoted absolute path, then arguments
// that each follow one blank. Two blanks in a row yield an empty argument between them, and a
// trailing blank yields an empty last one.
std::optional<std::pair<std::string, std::vector<std::string>>> split_service_command_line(
    std::string_view line) {
  // The shortest line accepted is a quoted single slash, three characters; the size test also
  // keeps line[1] in range.
  if (line.size() < 3 || line.front() != '"' || line[1] != '/') return std::nullopt;
  std::size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::pair<std::string, std::vector<std::string>> out{std::string(line.substr(1, close - 1)), {}};
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    // Text that touches the closing quote, as in "/a"b, is refused here.
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    std::size_t blank = rest.find(' ');
    out.second.emplace_back(rest.substr(0, blank));
    // The blank stays at the front of the rest, because the next round expects to find and remove
    // it. Without another blank the rest becomes empty and the loop ends.
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
  }
  return out;
}

// The access asked for is recorded in the handle without being judged here; it takes effect when
// later calls test it. A handle opened without the create right therefore fails only at
// create_service.
base::Result<ScManagerHandle, Win32Error> ServiceApi::open_sc_manager(std::uint32_t access) {
  if (auto code = injected_fault("OpenSCManagerW")) return base::fail(Win32Error{*code});
  auto client = ServiceManagerClient::open();
  if (!client.ok()) return base::fail(client.error());
  return ScManagerHandle(std::move(client.value()), access);
}

base::Result<ServiceHandle, Win32Error> ServiceApi::open_service(const ScManagerHandle& manager,
                                                                 std::string_view name,
                                                                 std::uint32_t access) {
  QUORVAN_GATE("OpenServiceW", manager.access_, r::kManagerConnect);
  auto client = manager.client_;
  // The record itself is not used. The query makes a name the client cannot look up fail before a
  // hold is taken.
  auto config = client.query_service_config(name);
  if (!config.ok()) return base::fail(config.error());
  // The hold moves into the returned handle and so lives as long as the handle keeps it.
  auto hold = client.hold_service(name);
  if (!hold.ok()) return base::fail(hold.error());
  return ServiceHandle(std::move(client), std::string(name), access, std::move(hold.value()));
}

base::Result<ServiceHandle, Win32Error> ServiceApi::create_service(
    const ScManagerHandle& manager, std::string_view name, std::uint32_t access,
    const CreateServiceRequest& request) {
  QUORVAN_GATE("CreateServiceW", manager.access_, r::kManagerCreateService);
  // The request carries one command line, but the record stores program and arguments apart. A
  // line that is not in the quoted form is refused before anything is created.
  auto split = split_service_command_line(request.binary_path_name);
  if (!split) return base::fail(Win32Error{win32::kInvalidParameter});
  // Fields not copied from the request, such as the failure actions and the SID type, keep the
  // defaults of ServiceConfig. They are set afterwards through their own calls.
  ServiceConfig config;
  config.binary_path = split->first;
  config.arguments = split->second;
  config.service_type = request.service_type;
  config.start_type = request.start_type;
  config.error_control = request.error_control;
  config.dependencies = request.dependencies;
  config.service_identity = request.service_start_name;
  auto client = manager.client_;
  auto created = client.create_service(name, config);
  if (!created.ok()) return base::fail(created.error());
  auto hold = client.hold_service(name);
  if (!hold.ok()) return base::fail(hold.error());
  return ServiceHandle(std::move(client), std::string(name), access, std::move(hold.value()));
}

base::Result<std::vector<std::string>, Win32Error> ServiceApi::enum_services(
    const ScManagerHandle& manager) {
  QUORVAN_GATE("EnumServicesStatusExW", manager.access_, r::kManagerEnumerateService);
  auto client = manager.client_;
  return client.list_services();
}

// Returns as many names as fit the buffer, starting at resume_handle, which is an index into the
// service list. A caller begins with 0 and passes the updated value back while more is set. The
// list is fetched anew on each call, so the index refers to the list as it is at that moment.
base::Result<ServiceApi::ServicePage, Win32Error> ServiceApi::enum_services_page(
    const ScManagerHandle& manager, std::size_t buffer_bytes, std::uint32_t& resume_handle) {
  QUORVAN_GATE("EnumServicesStatusExW", manager.access_, r::kManagerEnumerateService);
  auto client = manager.client_;
  auto names = client.list_services();
  if (!names.ok()) return base::fail(names.error());
  constexpr std::size_t kEntryBytes = 56;
  // The injected value caps the entries of one page, which forces several pages even with a large
  // buffer. Without it the full list size is the cap and only the bytes limit the page.
  const std::size_t most_entries =
      injected_fault("EnumServicesStatusExW.entries").value_or(names.value().size());
  ServicePage page;
  std::size_t used = 0;
  std::size_t next = resume_handle;
  for (; next < names.value().size() && page.names.size() < most_entries; ++next) {
    // A name of 8 characters costs 56 + 4 * 9 = 92 bytes, so a buffer of 200 takes two such
    // entries (184) and leaves the third for the next page.
    const std::size_t cost = kEntryBytes + 4 * (names.value()[next].size() + 1);
    // If even the first entry does not fit, the page is empty, more is set and the handle does not
    // move. The caller then needs a larger buffer to get any further.
    if (used + cost > buffer_bytes) break;
    used += cost;
    page.names.push_back(names.value()[next]);
  }
  page.more = next < names.value().size();
  // The injected fault keeps the handle where it was while more is set, so the next call returns
  // the same page again. It is not consulted on the last page, where the handle advances to the
  // end of the list.
  if (!(page.more && injected_fault("EnumServicesStatusExW.stuck"))) {
    resume_handle = static_cast<std::uint32_t>(next);
  }
  return page;
}

base::Result<QueryServiceConfig, Win32Error> ServiceApi::query_config(
    const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceConfigW", service.access_, r::kQueryConfig);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  QueryServiceConfig out;
  out.service_type = config->service_type;
  out.start_type = config->start_type;
  out.error_control = config->error_control;
  // Rebuilds the single line that create_service took apart, so the caller sees the quoted form.
  out.binary_path_name = service_command_line(config->binary_path, config->arguments);
  out.load_order_group = config->load_order_group;
  out.tag_id = config->tag;
  out.dependencies = config->dependencies;
  out.service_start_name = config->service_identity;
  return out;
}

// The information bits select which parts are copied; parts not asked for keep the defaults of
// ObjectSecurity. One right, kReadControl, covers owner, group and DACL alike.
base::Result<ObjectSecurity, Win32Error> ServiceApi::query_object_security(
    const ServiceHandle& service, std::uint32_t information) {
  QUORVAN_GATE("QueryServiceObjectSecurity", service.access_, r::kReadControl);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  auto security = object_security_from_sddl(config->security, 1);
  // A stored descriptor that cannot be parsed is reported as invalid data, whatever error the
  // parser gave.
  if (!security.ok()) return base::fail(Win32Error{win32::kInvalidData});
  ObjectSecurity out;
  if (information & kOwnerSecurityInformation) out.owner = security->owner;
  if (information & kGroupSecurityInformation) out.group = security->group;
  if (information & kDaclSecurityInformation) {
    out.dacl_present = security->dacl_present;
    out.dacl_protected = security->dacl_protected;
    out.dacl = security->dacl;
  }
  return out;
}

base::Result<void, Win32Error> ServiceApi::set_object_security(const ServiceHandle& service,
                                                               std::uint32_t information,
                                                               const ObjectSecurity& security) {
  // The rights depend on what is being replaced: the DACL needs kWriteDac, owner or group needs
  // kWriteOwner, and a call that changes both kinds needs both rights.
  std::uint32_t needed = 0;
  if (information & kDaclSecurityInformation) needed |= r::kWriteDac;
  if (information & (kOwnerSecurityInformation | kGroupSecurityInformation)) {
    needed |= r::kWriteOwner;
  }
  QUORVAN_GATE("SetServiceObjectSecurity", service.access_, needed);
  // The change callback returns nothing, so a descriptor that cannot be parsed is signalled
  // through this flag. The record is then stored unchanged, and the flag is tested before the
  // store's own result.
  bool broken = false;
  auto done = update(service.client_, service.name_, [&](ServiceConfig& config) {
    auto current = object_security_from_sddl(config.security, 1);
    if (!current.ok()) {
      broken = true;
      return;
    }
    // The edit starts from the stored descriptor, so a call that replaces only the DACL keeps the
    // owner and group.
    if (information & kOwnerSecurityInformation) current->owner = security.owner;
    if (information & kGroupSecurityInformation) current->group = security.group;
    if (information & kDaclSecurityInformation) {
      current->dacl_present = security.dacl_present;
      current->dacl_protected = security.dacl_protected;
      current->dacl = security.dacl;
    }
    config.security = object_security_to_sddl(current.value());
  });
  if (broken) return base::fail(Win32Error{win32::kInvalidData});
  return done;
}

base::Result<ServiceFailureActions, Win32Error> ServiceApi::query_failure_actions(
    const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceConfig2W.failure_actions", service.access_, r::kQueryConfig);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  return ServiceFailureActions{config->reset_period_s, config->reboot_message,
                               config->failure_command, config->failure_actions};
}

// The four fields are replaced together. To change just one, query the current actions first and
// pass the others back.
base::Result<void, Win32Error> ServiceApi::set_failure_actions(
    const ServiceHandle& service, const ServiceFailureActions& actions) {
  QUORVAN_GATE("ChangeServiceConfig2W.failure_actions", service.access_, r::kChangeConfig);
  return update(service.client_, service.name_, [&](ServiceConfig& config) {
    config.reset_period_s = actions.reset_period_s;
    config.reboot_message = actions.reboot_message;
    config.failure_command = actions.command;
    config.failure_actions = actions.actions;
  });
}

base::Result<bool, Win32Error> ServiceApi::query_failure_actions_flag(
    const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceConfig2W.failure_actions_flag", service.access_, r::kQueryConfig);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  return config->failure_actions_on_non_crash_failures;
}

// The flag is stored apart from the actions, so setting one leaves the other as it was.
base::Result<void, Win32Error> ServiceApi::set_failure_actions_flag(const ServiceHandle& service,
                                                                    bool on) {
  QUORVAN_GATE("ChangeServiceConfig2W.failure_actions_flag", service.access_, r::kChangeConfig);
  return update(service.client_, service.name_,
                [&](ServiceConfig& config) { config.failure_actions_on_non_crash_failures = on; });
}

base::Result<std::uint32_t, Win32Error> ServiceApi::query_sid_type(const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceConfig2W.service_sid_info", service.access_, r::kQueryConfig);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  return config->sid_type;
}

base::Result<void, Win32Error> ServiceApi::set_sid_type(const ServiceHandle& service,
                                                        std::uint32_t sid_type) {
  QUORVAN_GATE("ChangeServiceConfig2W.service_sid_info", service.access_, r::kChangeConfig);
  // Only the three listed types are accepted. The gate comes first, so a handle without the change
  // right gets access denied even for a bad type.
  if (sid_type != service::kSidTypeNone && sid_type != service::kSidTypeUnrestricted &&
      sid_type != service::kSidTypeRestricted) {
    return base::fail(Win32Error{win32::kInvalidParameter});
  }
  return update(service.client_, service.name_,
                [&](ServiceConfig& config) { config.sid_type = sid_type; });
}

base::Result<void, Win32Error> ServiceApi::change_start_type(const ServiceHandle& service,
                                                             std::uint32_t start_type) {
  QUORVAN_GATE("ChangeServiceConfigW", service.access_, r::kChangeConfig);
  // This is only an upper bound and relies on kDisabled being the highest start type; the values
  // below it are not told apart.
  if (start_type > service::kDisabled) return base::fail(Win32Error{win32::kInvalidParameter});
  return update(service.client_, service.name_,
                [&](ServiceConfig& config) { config.start_type = start_type; });
}

// The value is in milliseconds and is stored without a range check.
base::Result<void, Win32Error> ServiceApi::set_preshutdown_timeout(const ServiceHandle& service,
                                                                   std::uint32_t timeout_ms) {
  QUORVAN_GATE("ChangeServiceConfig2W.preshutdown_info", service.access_, r::kChangeConfig);
  return update(service.client_, service.name_,
                [&](ServiceConfig& config) { config.preshutdown_timeout_ms = timeout_ms; });
}

base::Result<std::uint32_t, Win32Error> ServiceApi::query_preshutdown_timeout(
    const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceConfig2W.preshutdown_info", service.access_, r::kQueryConfig);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  return config->preshutdown_timeout_ms;
}

base::Result<std::vector<std::string>, Win32Error> ServiceApi::query_required_privileges(
    const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceConfig2W.required_privileges_info", service.access_, r::kQueryConfig);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  return config->required_privileges;
}

// Replaces the whole list rather than adding to it, so an empty vector leaves no required
// privileges in the record.
base::Result<void, Win32Error> ServiceApi::set_required_privileges(
    const ServiceHandle& service, const std::vector<std::string>& privileges) {
  QUORVAN_GATE("ChangeServiceConfig2W.required_privileges_info", service.access_, r::kChangeConfig);
  return update(service.client_, service.name_,
                [&](ServiceConfig& config) { config.required_privileges = privileges; });
}

// Gives only the number of triggers, not their contents.
base::Result<std::uint32_t, Win32Error> ServiceApi::query_trigger_count(
    const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceConfig2W.trigger_info", service.access_, r::kQueryConfig);
  auto client = service.client_;
  auto config = client.query_service_config(service.name_);
  if (!config.ok()) return base::fail(config.error());
  return static_cast<std::uint32_t>(config->triggers.size());
}

// Asks the client for the service's status instead of reading the configuration record, and so
// needs kQueryStatus rather than kQueryConfig.
base::Result<ServiceStatusProcess, Win32Error> ServiceApi::query_status(
    const ServiceHandle& service) {
  QUORVAN_GATE("QueryServiceStatusEx", service.access_, r::kQueryStatus);
  auto client = service.client_;
  return client.query_service_status(service.name_);
}

base::Result<void, Win32Error> ServiceApi::start(const ServiceHandle& service,
                                                 const std::vector<std::string>& arguments) {
  QUORVAN_GATE("StartServiceW", service.access_, r::kStart);
  auto client = service.client_;
  return client.start_service(service.name_, arguments);
}

base::Result<ControlAnswer, Win32Error> ServiceApi::control(const ServiceHandle& service,
                                                            std::uint32_t control) {
  // The control code decides the right. Code 130 lies in the user-defined range of 128 to 255 and
  // needs kUserDefinedControl; a code that is neither stop, interrogate nor user-defined falls
  // through to kPauseContinue.
  const bool user_defined = control >= 128 && control <= 255;
  const std::uint32_t needed = control == service::kControlStop          ? r::kStop
                               : control == service::kControlInterrogate ? r::kInterrogate
                               : user_defined                            ? r::kUserDefinedControl
                                                                         : r::kPauseContinue;
  QUORVAN_GATE("ControlService", service.access_, needed);
  // One service's controls fail alone, as a driver that cannot be unloaded refuses its stop.
  if (auto code = injected_fault("ControlService." + service.name_)) {
    return base::fail(Win32Error{*code});
  }
  auto client = service.client_;
  // Stop has its own client call and does not pass through deliver_control. For the other controls
  // outside the user-defined range, the handler's answer stays inside the result, so the caller
  // has to look at it.
  if (control == service::kControlStop) return client.stop_service(service.name_);
  auto answered = client.deliver_control(service.name_, control);
  // A user-defined control the service's handler does not take fails with the handler's answer
  // (120 for a code it does not implement).
  if (answered && user_defined && answered->answer != win32::kSuccess) {
    return base::fail(Win32Error{answered->answer});
  }
  return answered;
}

// Needs only the right to query status. The client does the waiting, with the target state and the
// time budget handed on as given.
base::Result<ServiceStatusProcess, Win32Error> ServiceApi::wait_status(
    const ServiceHandle& service, std::uint32_t state, std::chrono::milliseconds budget) {
  QUORVAN_GATE("NotifyServiceStatusChangeW", service.access_, r::kQueryStatus);
  auto client = service.client_;
  return client.wait_for_state(service.name_, state, budget);
}

base::Result<void, Win32Error> ServiceApi::remove(const ServiceHandle& service) {
  QUORVAN_GATE("DeleteService", service.access_, r::kDelete);
  auto client = service.client_;
  return client.delete_service(service.name_);
}

#undef QUORVAN_GATE

}  // namespace quorvan::platform
