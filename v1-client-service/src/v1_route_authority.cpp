#include "v1_route_authority.hpp"

#include <boost/asio/this_coro.hpp>

#include <functional>

#include "platform/socket_owners.hpp"
#include "platform/win32_error.hpp"
#include "v1_client_service/game_checks.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/socket_snapshot.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;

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

using DriverOpen = base::Result<std::shared_ptr<V1DriverSession>>;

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

  // One route at a time holds the development driver: the lock is taken under the authority
  // and its permit lives as long as the driver session.
  std::function<V1DriverLock::Permit()> lock_job = [] {
    return V1DriverLock::service_wide().acquire();
  };
  auto permit = co_await await_under_authority<V1DriverLock::Permit>(
      context.blocking, std::move(lock_job), context.authority, context.stop);
  if (!permit.ok() || !permit.value()) {
    const std::string text = permit.ok() ? kBlockingStepEnded : permit.error().message;
    note_driver_failure(context, text);
    co_return base::fail(text);
  }
  std::function<DriverOpen()> open_job =
      [path = context.process.executable_path,
       held = std::make_shared<V1DriverLock::Permit>(std::move(*permit.value()))]() {
        return open_v1_driver_for_route(path, std::move(*held));
      };
  auto opened = co_await await_under_authority<DriverOpen>(context.blocking, std::move(open_job),
                                                           context.authority, context.stop);
  const auto failed = [&](const std::string& text) {
    note_driver_failure(context, text);
    return base::fail(text);
  };
  if (!opened.ok()) co_return failed(opened.error().message);
  if (!opened.value()) co_return failed(kBlockingStepEnded);
  if (!opened.value()->ok()) co_return failed(opened.value()->error().message);
  std::shared_ptr<V1DriverSession> driver = std::move(*opened.value()).value();

  if (auto allowed = check_route_authority(context.authority, context.stop); !allowed) {
    co_return failed(allowed.error().message);
  }
  std::function<base::Status()> arm_job = [driver, pid, created = context.process.created,
                                           path = context.process.executable_path] {
    return select_and_arm_v1_driver(*driver, pid, created, path);
  };
  auto armed = co_await await_under_authority<base::Status>(context.blocking, std::move(arm_job),
                                                            context.authority, context.stop);
  if (!armed.ok()) co_return failed(armed.error().message);
  if (!armed.value()) co_return failed(kBlockingStepEnded);
  if (!armed.value()->ok()) co_return failed(armed.value()->error().message);
  if (auto allowed = check_route_authority(context.authority, context.stop); !allowed) {
    co_return failed(allowed.error().message);
  }
  context.diagnostics.driver_armed_ms = ms_since(context.service_started);
  context.diagnostics.process_armed_ms = context.diagnostics.driver_armed_ms;
  context.diagnostics.last_driver_error.reset();
  context.diagnostics.driver = query_v1_driver_status(*driver);
  write_route_status(context.state, context.route_serial, [&](api_types::V1ServiceStatus& status) {
    status.state = "active";
    status.stage = "driver_armed";
    status.diagnostics = context.diagnostics;
  });
  // The route's main loop (lease renewal, redirected connections, captured datagrams, the
  // process follow) is not part of this build: the armed driver is let go at once rather than
  // left diverting traffic that nothing carries.
  driver.reset();
  co_return base::fail(kV1MainLoopUnavailable);
}

}  // namespace quorvan::v1_client_service
