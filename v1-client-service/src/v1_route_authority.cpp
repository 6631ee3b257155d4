#include "v1_route_authority.hpp"

#include <boost/asio/this_coro.hpp>

#include <functional>

#include "platform/device_channel.hpp"
#include "platform/socket_owners.hpp"
#include "platform/win32_error.hpp"
#include "v1_client_service/game_checks.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/socket_snapshot.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kGenericReadWrite =
    platform::kDeviceGenericRead | platform::kDeviceGenericWrite;
constexpr std::uint64_t kFiletimePerMs = 10'000;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;

std::optional<std::uint64_t> filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto units =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  if (units < 0) return std::nullopt;
  return kUnixEpochAsFiletime + static_cast<std::uint64_t>(units);
}

// Runs `job` on the blocking pool and waits for it unless the authority is revoked first; the
// revocation is checked before the result on every wake.
template <class T>
asio::awaitable<base::Result<std::optional<T>>> await_under_authority(
    const BlockingSpawner& blocking, std::function<T()> job, V1RouteAuthority& authority,
    const base::StopFlag::Receiver& stop) {
  auto waker = std::make_shared<base::Waker>();
  auto watch = stop;
  watch.add_waker(waker);
  auto step = start_blocking_step<T>(blocking, std::move(job), waker);
  std::optional<T> value;
  for (;;) {
    if (auto allowed = check_route_authority(authority, stop); !allowed) {
      co_return base::fail(allowed.error().message);
    }
    const auto taken = step->try_take(value);
    if (taken != base::OneShot<T>::Receiver::Outcome::timed_out) break;
    co_await base::wait_notified(waker, std::chrono::steady_clock::now() + std::chrono::hours(24));
  }
  co_return std::move(value);
}

base::Result<SocketSnapshot> take_socket_snapshot(std::uint32_t pid) {
  auto tables = platform::make_socket_owner_tables();
  auto sockets = read_socket_owner_table(*tables, pid);
  if (!sockets.ok()) return base::fail(sockets.error().message);
  return summarize_socket_snapshot(std::move(sockets).value());
}

using DeviceOpen = base::Result<std::shared_ptr<platform::DeviceHandle>, std::uint32_t>;

void note_driver_failure(V1RouteAuthorityContext& context, const std::string& text) {
  context.diagnostics.driver_open_failures += 1;
  context.diagnostics.last_driver_error = text;
  write_route_status(context.state, context.route_serial, [&](api_types::V1ServiceStatus& status) {
    status.diagnostics = context.diagnostics;
  });
}

}  // namespace

void revoke_route_authority(V1RouteAuthority& authority) {
  std::lock_guard lock(authority.mutex);
  authority.revoked = true;
}

base::Status check_route_authority(V1RouteAuthority& authority,
                                   const base::StopFlag::Receiver& stop) {
  std::lock_guard lock(authority.mutex);
  if (authority.revoked || base::stop_seen(stop)) return base::fail(kRouteAuthorityRevoked);
  return {};
}

const char* route_end_word(V1RouteEnd::Kind kind) {
  switch (kind) {
    case V1RouteEnd::Kind::process_exited:
      return "process_exited";
    case V1RouteEnd::Kind::handoff:
      return "handoff";
    case V1RouteEnd::Kind::stop_signal:
      return "stop_signal";
  }
  return "stop_signal";
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point started) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

asio::awaitable<base::Result<V1RouteEnd>> v1_route_authority_task(V1RouteAuthorityContext context) {
  if (auto allowed = check_route_authority(context.authority, context.stop); !allowed) {
    co_return base::fail(allowed.error().message);
  }
  if (auto fits = v1_data_plane::check_matchers_for_driver(context.matchers, true); !fits) {
    co_return base::fail(fits.error().message);
  }
  const std::uint32_t pid = context.process.pid;
  std::optional<std::string> file_name;
  if (auto name = path_base_name(context.process.executable_path);
      !name.empty() && name != "." && name != "..") {
    file_name = std::move(name);
  }
  write_route_status(context.state, context.route_serial, [&](api_types::V1ServiceStatus& status) {
    status.stage = "game_detected";
    status.process_id = pid;
    status.process_created = context.process.created;
    status.process_executable = file_name;
  });

  context.diagnostics.pre_arm_snapshot_ms = ms_since(context.service_started);
  std::function<base::Result<SocketSnapshot>()> snapshot_job = [pid] {
    return take_socket_snapshot(pid);
  };
  auto snapshot = co_await await_under_authority<base::Result<SocketSnapshot>>(
      context.blocking, std::move(snapshot_job), context.authority, context.stop);
  if (!snapshot.ok()) co_return base::fail(snapshot.error().message);
  SocketSnapshotDiagnostics recorded;
  if (snapshot.value()) {
    record_socket_snapshot(*snapshot.value(), recorded);
  } else {
    const base::Result<SocketSnapshot> failed =
        base::fail(socket_snapshot_task_failed(base::Error{kBlockingStepEnded}));
    record_socket_snapshot(failed, recorded);
  }
  context.diagnostics.pre_arm_tcp_connections = recorded.pre_arm_tcp_connections;
  context.diagnostics.pre_arm_udp_sockets = recorded.pre_arm_udp_sockets;
  context.diagnostics.socket_snapshot_error = recorded.socket_snapshot_error;
  context.diagnostics.process_age_at_arm_ms.reset();
  if (auto now = filetime_now(); now && *now >= context.process.created) {
    context.diagnostics.process_age_at_arm_ms = (*now - context.process.created) / kFiletimePerMs;
  }

  std::function<DeviceOpen()> open_job = [] {
    return platform::DeviceHandle::open(kV1DriverDeviceName, kGenericReadWrite, 0);
  };
  auto opened = co_await await_under_authority<DeviceOpen>(context.blocking, std::move(open_job),
                                                           context.authority, context.stop);
  if (!opened.ok()) {
    note_driver_failure(context, opened.error().message);
    co_return base::fail(opened.error().message);
  }
  if (!opened.value() || !opened.value()->ok()) {
    const std::string text =
        "V1 WFP driver/policy open failed: " +
        std::string(opened.value() ? platform::win32_error_text(opened.value()->error())
                                   : std::string_view(kBlockingStepEnded));
    note_driver_failure(context, text);
    co_return base::fail(text);
  }
  // The device answered, but the session it would carry is not in this build; the handle closes
  // here, and the route ends rather than seem armed.
  note_driver_failure(context, kV1DriverSessionUnavailable);
  co_return base::fail(kV1DriverSessionUnavailable);
}

}  // namespace quorvan::v1_client_service
