// A route service for tests of the runtime pipe's client: run by the service manager as
// "QuorvanGen2RouteService", it reports running and serves the runtime pipe one client at a time.
// A stop or shutdown control makes it stop-pending and end its process. Each request frame read adds a line "request" to <root>/runtime-pipe-service.log. The reply is
// taken from <root>/runtime-pipe-service.reply, read for every client:
//   none           the pipe is not served at all
//   silent         the request is read and never answered
//   anything else  a reply body template, sent as one frame, in which
//                  @REQUEST@ is the request echoed, @REQUEST_NONCE_CHANGED@ the echo with its first
//                  nonce byte changed, @REQUEST_SCHEMA1@ the echo with schema 1, and a final
//                  @PAD_TO:n@ spaces that make the body n bytes long.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api_types/service_written_records.hpp"
#include "base/json/record.hpp"
#include "platform/caller_identity.hpp"
#include "platform/named_pipe.hpp"
#include "platform/service_control.hpp"
#include "quorvan_migration/pipe_frame.hpp"
#include "quorvan_migration/runtime_exchanges.hpp"

namespace {

namespace p = quorvan::platform;
namespace m = quorvan::migration;
namespace runtime_pipe = quorvan::api_types::runtime_pipe;

std::filesystem::path root() {
  const char* dir = std::getenv("QUORVAN_MACHINE_ROOT");
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

std::string read_script() {
  std::ifstream in(root() / "runtime-pipe-service.reply");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string echo(runtime_pipe::Request request) {
  std::string text;
  quorvan::api_types::write_runtime_completion_request_json(request, text);
  return text;
}

std::string reply_body(std::string script, const runtime_pipe::Request& request) {
  replace_all(script, "@REQUEST@", echo(request));
  auto other_nonce = request;
  other_nonce.nonce[0] ^= 1;
  replace_all(script, "@REQUEST_NONCE_CHANGED@", echo(other_nonce));
  auto schema1 = request;
  schema1.schema = 1;
  replace_all(script, "@REQUEST_SCHEMA1@", echo(schema1));
  if (auto at = script.find("@PAD_TO:"); at != std::string::npos) {
    const auto n = static_cast<std::size_t>(std::stoul(script.substr(at + 8)));
    script.erase(at);
    if (script.size() < n) script.append(n - script.size(), ' ');
  }
  return script;
}

void serve_client(p::NamedPipeServer& pipe) {
  auto body = m::receive_pipe_frame_within_timeout(pipe, 1024);
  if (!body.ok()) return;
  std::ofstream(root() / "runtime-pipe-service.log", std::ios::app) << "request\n";
  const std::string script = read_script();
  if (script == "silent") {
    std::vector<std::uint8_t> rest(1);
    (void)pipe.read_exact(rest, std::chrono::steady_clock::now() + std::chrono::hours(1));
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(body.value().data()),
                              body.value().size());
  auto request = quorvan::base::json::read_json<runtime_pipe::Request>(text);
  if (!request.ok()) return;
  const std::string reply = reply_body(script, request.value());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()),
                                            reply.size());
  (void)m::send_pipe_frame_within_timeout(pipe, bytes);
}

void serve(const std::string& name) {
  // A stop (or shutdown) control ends the serving loop by connecting to the pipe itself, so the
  // loop waits only on the pipe, never on a timer.
  std::mutex mutex;
  std::condition_variable stopping;
  std::atomic<bool> stop{false};
  const bool serving = read_script() != "none";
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
          std::lock_guard lock(mutex);
          stop = true;
        }
        stopping.notify_all();
        if (serving) {
          (void)p::NamedPipeClient::open(m::kRuntimePipeName, p::kGenericRead,
                                         std::chrono::steady_clock::now() + std::chrono::seconds(5));
        }
        return p::win32::kSuccess;
      });
  if (!registered) return;
  handle.emplace(*registered);
  p::ServiceStatus status;
  status.current_state = p::service::kRunning;
  status.controls_accepted = p::service::kAcceptStop | p::service::kAcceptShutdown;
  std::optional<p::NamedPipeServer> pipe;
  if (serving) {
    auto access =
        p::object_security_from_sddl("D:P(A;;GA;;;SY)(A;;0x0012019b;;;AU)", 1);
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
    if (!pipe->connect(std::chrono::steady_clock::now() + std::chrono::hours(1)).ok()) continue;
    if (!stop) serve_client(*pipe);
    pipe->disconnect();
  }
  // Returning while stop-pending ends the process once the control is answered, so the manager
  // reports it stopped only when the process is gone (as stopped services report no process).
}

}  // namespace

int main() {
  std::vector<p::ServiceTableEntry> table;
  table.push_back({"QuorvanGen2RouteService", [](std::vector<std::string>) {
                     serve("QuorvanGen2RouteService");
                   }});
  auto served = p::start_service_ctrl_dispatcher(table);
  return served.ok() ? 0 : 1;
}
