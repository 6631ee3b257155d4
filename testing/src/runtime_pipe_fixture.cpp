#include "testing/runtime_pipe_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "platform/caller_identity.hpp"
#include "platform/named_pipe.hpp"
#include "platform/service_control.hpp"
#include "quorvan_migration/pipe_frame.hpp"
#include "quorvan_migration/runtime_exchanges.hpp"

namespace quorvan::testing {
namespace {

namespace p = platform;
namespace m = migration;

// Handles one request per connection. on_request runs as soon as a frame has arrived, before it is
// parsed, so it also fires for a body that is not a valid request; such a body gets no answer.
void serve_client(p::NamedPipeServer& pipe, const std::function<void()>& on_request,
                  const RuntimeReply& reply) {
  auto body = m::receive_pipe_frame_within_timeout(pipe, 1024);
  if (!body.ok()) return;
  if (on_request) on_request();
  const std::string_view text(reinterpret_cast<const char*>(body.value().data()),
                              body.value().size());
  auto request = base::json::read_json<api_types::runtime_pipe::Request>(text);
  if (!request.ok()) return;
  const std::optional<std::string> answer = reply(request.value());
  if (!answer) {
    // Without an answer the client is left waiting on an open pipe: returning at once would let
    // the caller disconnect it. The wait ends when another byte arrives, the read fails or an hour
    // has passed.
    std::vector<std::uint8_t> rest(1);
    (void)pipe.read_exact(rest, std::chrono::steady_clock::now() + std::chrono::hours(1));
    return;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer->data()),
                                            answer->size());
  (void)m::send_pipe_frame_within_timeout(pipe, bytes);
}

}  // namespace

void serve_runtime_pipe_until_stopped(const std::string& name, bool serving,
                                      const std::function<void()>& on_request,
                                      const RuntimeReply& reply) {
  // A stop (or shutdown) control ends the serving loop by connecting to the pipe itself, so the
  // loop waits only on the pipe, never on a timer.
  std::mutex mutex;
  std::condition_variable stopping;
  std::atomic<bool> stop{false};
  std::optional<p::ServiceStatusHandle> handle;
  auto registered = p::register_service_ctrl_handler_ex(
      name, [&](std::uint32_t control, std::uint32_t, std::span<const std::uint8_t>) {
        if (control != p::service::kControlStop && control != p::service::kControlShutdown) {
          return p::win32::kCallNotImplemented;
        }
        p::ServiceStatus pending;
        pending.current_state = p::service::kStopPending;
        (void)p::set_service_status(*handle, pending);
        {
          // The flag changes under the mutex so that the waiter below cannot check it, miss the
          // notification and then sleep for good.
          std::lock_guard lock(mutex);
          stop = true;
        }
        stopping.notify_all();
        // The flag is already set when this connection releases the blocked connect, so the loop
        // sees the stop and does not treat it as a client.
        if (serving) {
          (void)p::NamedPipeClient::open(m::kRuntimePipeName, p::kGenericRead,
                                         std::chrono::steady_clock::now() + std::chrono::seconds(5));
        }
        return p::win32::kSuccess;
      });
  if (!registered) return;
  handle.emplace(*registered);
  // Filled in here but reported only after the pipe exists, so whoever waits for the running state
  // finds the pipe already there.
  p::ServiceStatus status;
  status.current_state = p::service::kRunning;
  status.controls_accepted = p::service::kAcceptStop | p::service::kAcceptShutdown;
  std::optional<p::NamedPipeServer> pipe;
  if (serving) {
    // The descriptor is protected from inherited entries and grants full access to the system
    // account and a narrower mask to authenticated users.
    auto access = p::object_security_from_sddl("D:P(A;;GA;;;SY)(A;;0x0012019b;;;AU)", 1);
    if (!access.ok()) return;
    p::PipeInstanceOptions options;
    options.first_instance = true;
    options.access = std::move(access.value());
    auto created = p::NamedPipeServer::create(m::kRuntimePipeName, options);
    if (!created.ok()) return;
    pipe.emplace(std::move(created.value()));
  }
  (void)p::set_service_status(*handle, status);
  if (!serving) {
    std::unique_lock lock(mutex);
    stopping.wait(lock, [&] { return stop.load(); });
  }
  while (serving && !stop) {
    // A failed or timed-out connect just goes round again, which also checks the flag.
    if (!pipe->connect(std::chrono::steady_clock::now() + std::chrono::hours(1)).ok()) continue;
    if (!stop) serve_client(*pipe, on_request, reply);
    // Frees the one pipe instance for the next client.
    pipe->disconnect();
  }
  // Stopped is reported, as the route service does: a process that ended while stop-pending
  // would be a crash to the manager, which then carries out the service's failure actions.
  p::ServiceStatus stopped;
  stopped.current_state = p::service::kStopped;
  (void)p::set_service_status(*handle, stopped);
}

}  // namespace quorvan::testing
