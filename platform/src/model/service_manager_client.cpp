/*
 * Turns service calls into string frames sent to the manager daemon over a Unix socket under the
 * machine root, and turns its replies back into statuses, configurations or Win32 errors. Ordinary
 * requests go through `call`, which opens a connection for one request and one reply. A service
 * hold and a notifier wait manage their own connections, because the first must outlive its
 * request and the second must be interruptible from another thread. The JSON traits and the config
 * writer define one format, used both on the wire and in the daemon's saved records.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "frame_socket.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"

namespace quorvan::base::json {

// Both keys are required and unknown ones are refused, so a misspelt key fails the read instead of
// being dropped.
template <>
struct RecordTraits<platform::FailureAction> {
  using T = platform::FailureAction;
  static constexpr std::string_view name = "FailureAction";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("type", &T::type),
      required("delay_ms", &T::delay_ms),
  };
};

template <>
struct RecordTraits<platform::ServiceConfig> {
  using T = platform::ServiceConfig;
  static constexpr std::string_view name = "ServiceConfig";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Every key that `write_service_config` emits must be listed here, since an unlisted one is
  // refused and the daemon skips records it cannot read. The lambdas supply the value for an
  // absent key: without `service_type`, a record reads as `kWin32OwnProcess`.
  static constexpr auto fields = std::tuple{
      required("binary_path", &T::binary_path),
      defaulted("arguments", &T::arguments),
      required("start_type", &T::start_type),
      required("service_identity", &T::service_identity),
      defaulted("reset_period_s", &T::reset_period_s),
      defaulted("failure_actions", &T::failure_actions),
      defaulted("failure_actions_on_non_crash_failures", &T::failure_actions_on_non_crash_failures),
      defaulted("service_type", &T::service_type,
                +[] { return platform::service::kWin32OwnProcess; }),
      defaulted("error_control", &T::error_control,
                +[] { return platform::service::kErrorNormal; }),
      defaulted("load_order_group", &T::load_order_group),
      defaulted("tag", &T::tag),
      defaulted("dependencies", &T::dependencies),
      defaulted("security", &T::security,
                +[] { return std::string(platform::service::kDefaultServiceSecurity); }),
      defaulted("sid_type", &T::sid_type),
      defaulted("required_privileges", &T::required_privileges),
      defaulted("preshutdown_timeout_ms", &T::preshutdown_timeout_ms),
      defaulted("triggers", &T::triggers),
      defaulted("failure_command", &T::failure_command),
      defaulted("reboot_message", &T::reboot_message),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::platform {

// Writes every field, even those holding their default, so the text does not depend on the
// reader's defaults. The daemon saves its records with this same function, so a renamed key
// affects stored services as well as requests.
std::string write_service_config(const ServiceConfig& config) {
  base::json::Writer w;
  w.begin_object();
  w.key("binary_path");
  w.string(config.binary_path);
  w.key("arguments");
  w.begin_array();
  for (const auto& a : config.arguments) w.string(a);
  w.end_array();
  w.key("start_type");
  w.unsigned_integer(config.start_type);
  w.key("service_identity");
  w.string(config.service_identity);
  w.key("reset_period_s");
  w.unsigned_integer(config.reset_period_s);
  w.key("failure_actions");
  w.begin_array();
  for (const auto& action : config.failure_actions) {
    w.begin_object();
    w.key("type");
    w.unsigned_integer(action.type);
    w.key("delay_ms");
    w.unsigned_integer(action.delay_ms);
    w.end_object();
  }
  w.end_array();
  w.key("failure_actions_on_non_crash_failures");
  w.boolean(config.failure_actions_on_non_crash_failures);
  // An empty list is still written, as an empty array under its key.
  auto strings = [&](std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& item : list) w.string(item);
    w.end_array();
  };
  w.key("service_type");
  w.unsigned_integer(config.service_type);
  w.key("error_control");
  w.unsigned_integer(config.error_control);
  w.key("load_order_group");
  w.string(config.load_order_group);
  w.key("tag");
  w.unsigned_integer(config.tag);
  strings("dependencies", config.dependencies);
  w.key("security");
  w.string(config.security);
  w.key("sid_type");
  w.unsigned_integer(config.sid_type);
  strings("required_privileges", config.required_privileges);
  w.key("preshutdown_timeout_ms");
  w.unsigned_integer(config.preshutdown_timeout_ms);
  strings("triggers", config.triggers);
  w.key("failure_command");
  w.string(config.failure_command);
  w.key("reboot_message");
  w.string(config.reboot_message);
  w.end_object();
  return w.take();
}

base::Result<ServiceConfig> read_service_config(std::string_view json) {
  auto read = base::json::read_json<ServiceConfig>(json);
  if (!read.ok()) return base::fail(read.error().text());
  return std::move(read.value());
}

// Daemon and clients both derive the address here, which keeps them on the same socket for a given
// root.
std::filesystem::path service_manager_socket(const std::filesystem::path& root) {
  return root / "services" / "manager.sock";
}

// The returned views refer to string literals, so they stay valid for the whole program.
std::string_view service_state_name(std::uint32_t state) {
  switch (state) {
    case service::kStopped:
      return "STOPPED";
    case service::kStartPending:
      return "START_PENDING";
    case service::kStopPending:
      return "STOP_PENDING";
    case service::kRunning:
      return "RUNNING";
    case service::kContinuePending:
      return "CONTINUE_PENDING";
    case service::kPausePending:
      return "PAUSE_PENDING";
    case service::kPaused:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

namespace {

// Lenient by design of `from_chars`: an element that is absent, not numeric or too large for 32
// bits leaves `v` at 0, while "12x" yields 12. Callers therefore cannot tell a real 0 from a
// malformed field.
std::uint32_t number(const std::vector<std::string>& reply, std::size_t at) {
  std::uint32_t v = 0;
  if (at < reply.size()) {
    const auto& t = reply[at];
    (void)std::from_chars(t.data(), t.data() + t.size(), v);
  }
  return v;
}

// Reads seven consecutive elements in the order of the daemon's `status_fields`. With `at` = 1 it
// takes elements 1 to 7, which leaves element 8 for the process id.
ServiceStatus status_from(const std::vector<std::string>& reply, std::size_t at) {
  return ServiceStatus{number(reply, at),     number(reply, at + 1), number(reply, at + 2),
                       number(reply, at + 3), number(reply, at + 4), number(reply, at + 5),
                       number(reply, at + 6)};
}

}  // namespace

// The connection made here is only a probe that a daemon is listening, and it is closed at once.
// Later calls connect again, so they can still fail with `kRpcServerUnavailable` if the daemon
// goes away.
base::Result<ServiceManagerClient, Win32Error> ServiceManagerClient::open() {
  auto root = machine_root();
  if (!root.ok()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  auto socket = service_manager_socket(root.value());
  auto fd = connect_unix(socket.string());
  if (!fd.ok()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  ::close(fd.value());
  return ServiceManagerClient(std::move(socket));
}

// Element 0 of a reply is "ok" or "error". A successful result is never empty, which callers rely
// on when they skip that element with `begin() + 1`.
base::Result<std::vector<std::string>, Win32Error> ServiceManagerClient::call(
    std::vector<std::string> request) {
  auto fd = connect_unix(socket_.string());
  if (!fd.ok()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  auto sent = write_frame(fd.value(), request);
  // After a failed send no reply is coming, so the read is skipped and a placeholder error takes
  // its place. Either way the descriptor is closed before the outcome is examined.
  auto reply = sent.ok() ? read_frame(fd.value()) : base::Result<Frame>(base::fail("send"));
  ::close(fd.value());
  if (!reply.ok() || reply->empty()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  // For example, {"error", "5"} becomes `Win32Error{5}`.
  if ((*reply)[0] == "error") return base::fail(Win32Error{number(reply.value(), 1)});
  return std::move(reply.value());
}

base::Result<void, Win32Error> ServiceManagerClient::create_service(std::string_view name,
                                                                    const ServiceConfig& config) {
  auto r = call({"create", std::string(name), write_service_config(config)});
  if (!r.ok()) return base::fail(r.error());
  return {};
}

// Replaces the whole configuration rather than merging it. To change one field, query the current
// configuration, edit it and send it all back.
base::Result<void, Win32Error> ServiceManagerClient::change_service_config(
    std::string_view name, const ServiceConfig& config) {
  auto r = call({"configure", std::string(name), write_service_config(config)});
  if (!r.ok()) return base::fail(r.error());
  return {};
}

base::Result<ServiceConfig, Win32Error> ServiceManagerClient::query_service_config(
    std::string_view name) {
  auto r = call({"query-config", std::string(name)});
  if (!r.ok()) return base::fail(r.error());
  auto config = read_service_config(r->size() > 1 ? (*r)[1] : std::string());
  // Keeps an unreadable configuration apart from an error the daemon reported, which was returned
  // above.
  if (!config.ok()) return base::fail(Win32Error{win32::kInvalidData});
  return std::move(config.value());
}

// For most services success means the dispatcher has connected, so the service may still be
// start-pending; a kernel driver is answered once it reports running. The arguments follow the
// name, from element 2 on.
base::Result<void, Win32Error> ServiceManagerClient::start_service(
    std::string_view name, const std::vector<std::string>& arguments) {
  std::vector<std::string> request{"start", std::string(name)};
  request.insert(request.end(), arguments.begin(), arguments.end());
  auto r = call(std::move(request));
  if (!r.ok()) return base::fail(r.error());
  return {};
}

// Returns when the service's handler has answered the control, which may be before it has stopped.
// Use `wait_for_state` to wait for the stopped state itself.
base::Result<ControlAnswer, Win32Error> ServiceManagerClient::stop_service(std::string_view name) {
  auto r = call({"stop", std::string(name)});
  if (!r.ok()) return base::fail(r.error());
  // The handler's answer sits in element 1, so the status starts at 2 here, not at 1 as in a query
  // reply.
  return ControlAnswer{number(r.value(), 1), status_from(r.value(), 2)};
}

base::Result<ControlAnswer, Win32Error> ServiceManagerClient::deliver_control(
    std::string_view name, std::uint32_t control, std::uint32_t event_type,
    std::vector<std::uint8_t> data) {
  // The event data travels as one string built from an iterator range, so zero bytes inside it are
  // kept.
  auto r = call({"control", std::string(name), std::to_string(control), std::to_string(event_type),
                 std::string(data.begin(), data.end())});
  if (!r.ok()) return base::fail(r.error());
  return ControlAnswer{number(r.value(), 1), status_from(r.value(), 2)};
}

base::Result<ServiceStatusProcess, Win32Error> ServiceManagerClient::query_service_status(
    std::string_view name) {
  auto r = call({"query", std::string(name)});
  if (!r.ok()) return base::fail(r.error());
  return ServiceStatusProcess{status_from(r.value(), 1), number(r.value(), 8)};
}

base::Result<std::vector<std::string>, Win32Error> ServiceManagerClient::service_history(
    std::string_view name) {
  auto r = call({"history", std::string(name)});
  if (!r.ok()) return base::fail(r.error());
  return std::vector<std::string>(r->begin() + 1, r->end());
}

// Success does not mean the service is gone: while its process runs or a hold is open, the daemon
// only marks it for deletion.
base::Result<void, Win32Error> ServiceManagerClient::delete_service(std::string_view name) {
  auto r = call({"delete", std::string(name)});
  if (!r.ok()) return base::fail(r.error());
  return {};
}

// The open connection is itself the handle, so this cannot use `call`, which closes its descriptor
// after one reply.
base::Result<std::shared_ptr<const ServiceHold>, Win32Error> ServiceManagerClient::hold_service(
    std::string_view name) {
  auto fd = connect_unix(socket_.string());
  if (!fd.ok()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  // Takes ownership of the descriptor before anything is sent, so each early return below closes
  // it through the destructor.
  auto hold = std::make_shared<const ServiceHold>(fd.value());
  if (!write_frame(fd.value(), {"hold", std::string(name)}).ok()) {
    return base::fail(Win32Error{win32::kRpcServerUnavailable});
  }
  auto reply = read_frame(fd.value());
  if (!reply.ok() || reply->empty()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  if ((*reply)[0] == "error") return base::fail(Win32Error{number(reply.value(), 1)});
  return hold;
}

// Waiting for the answer orders the release before whatever the caller does next: the daemon
// finishes handling it, including a pending deletion, before it serves another request.
ServiceHold::~ServiceHold() {
  // The daemon answers once it has let the handle go; a daemon already gone answers nothing.
  if (write_frame(fd_, {"release"}).ok()) (void)read_frame(fd_);
  ::close(fd_);
}

base::Result<std::vector<std::string>, Win32Error> ServiceManagerClient::list_services() {
  auto r = call({"list"});
  if (!r.ok()) return base::fail(r.error());
  return std::vector<std::string>(r->begin() + 1, r->end());
}

base::Result<ServiceStatusProcess, Win32Error> ServiceManagerClient::wait_for_state(
    std::string_view name, std::uint32_t state, std::chrono::milliseconds budget) {
  // The daemon answers when the state is reached, when it no longer can be, or at the deadline.
  const auto budget_ms = std::min<std::int64_t>(budget.count(), UINT32_MAX);
  // The daemon parses the budget as an unsigned 32-bit number, hence the clamp at both ends. A
  // budget of -5 ms is sent as "0", which succeeds only if the state is already reached.
  auto r = call({"wait", std::string(name), std::to_string(state),
                 std::to_string(std::max<std::int64_t>(budget_ms, 0))});
  if (!r.ok()) return base::fail(r.error());
  return ServiceStatusProcess{status_from(r.value(), 1), number(r.value(), 8)};
}

base::Result<ServiceNotification, Win32Error> ServiceStatusNotifier::wait(
    std::string_view name, std::uint32_t mask, std::optional<std::uint64_t> seen_instance) {
  auto root = machine_root();
  if (!root.ok()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  {
    // Checking the flag and publishing `fd_` under one lock leaves no gap for `cancel`: it either
    // sets the flag before the check or finds a descriptor to shut down.
    std::lock_guard lock(mutex_);
    if (cancelled_) return base::fail(Win32Error{win32::kOperationAborted});
    auto fd = connect_unix(service_manager_socket(root.value()).string());
    if (!fd.ok()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
    fd_ = fd.value();
  }
  Frame request{"notify", std::string(name), std::to_string(mask),
                seen_instance ? std::to_string(*seen_instance) : std::string()};
  // The blocking exchange runs without the lock; otherwise `cancel` could not get in to interrupt
  // it.
  auto sent = write_frame(fd_, request);
  auto reply = sent.ok() ? read_frame(fd_) : base::Result<Frame>(base::fail("send"));
  bool cancelled = false;
  {
    // Closing and resetting `fd_` under the lock keeps `cancel` from shutting down a descriptor
    // number that has since been reused.
    std::lock_guard lock(mutex_);
    ::close(fd_);
    fd_ = -1;
    cancelled = cancelled_;
  }
  // Tested before the reply, so a cancellation wins even when a notification has already arrived.
  if (cancelled) return base::fail(Win32Error{win32::kOperationAborted});
  if (!reply.ok() || reply->empty()) return base::fail(Win32Error{win32::kRpcServerUnavailable});
  if ((*reply)[0] == "error") return base::fail(Win32Error{number(reply.value(), 1)});
  std::uint64_t instance = 0;
  // Elements 1 to 7 are the status, 8 the process id and 9 the instance, which is 64 bits wide and
  // so is not read with `number`.
  if (reply->size() > 9) {
    const auto& text = (*reply)[9];
    (void)std::from_chars(text.data(), text.data() + text.size(), instance);
  }
  return ServiceNotification{{status_from(reply.value(), 1), number(reply.value(), 8)}, instance};
}

// Uses `shutdown` rather than `close`: it wakes the blocked read while `wait` keeps the job of
// closing. `wait` does not clear the flag, so later waits on this notifier end with
// `kOperationAborted`.
void ServiceStatusNotifier::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace quorvan::platform
