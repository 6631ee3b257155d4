// A route service for tests of the installing side of a precommit run: started by the service
// manager as "QuorvanGen2RouteService" with the precommit arguments, it connects to the run's
// pipe, answers the lease, each sample and the end request as <root>/precommit-route-service.script
// says, and then reports stopped with the scripted exit codes. Script lines (all optional):
//   digest good|short|wrong|none   the lease's answer: its SHA-256, 31 bytes of it, another
//                             digest, or none (the pipe is closed instead)
//   sample <text>             the body sent for every sample request; "complete" sends a
//                             sample record of a complete handoff with the installation policy
//                             for the lease's installation and the installed recovery program,
//                             the driver record carrying the lease's boot as the driver would
//   boot <32 hex digits>      another boot identity for a complete sample's driver record
//   outstanding <n>           the outstanding count of a complete sample's driver record
//   finish <hex>              the body sent for the end request (default 00)
//   exit <win32> <specific>   the exit codes reported with the stop (default 0 0)
// Every request frame read adds its length to <root>/precommit-route-service.log. When the pipe
// ends, the run reports stopped at once. Started without the precommit arguments (the installed
// route service), it serves the runtime pipe until stopped and answers each completion with a
// complete handoff's driver record in the request's boot and the installation policy for the
// request's installation and the installed recovery program; a busy query, that no scope is in
// use.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "api_types/pipe/service_written_records.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/model/service_control.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/ids.hpp"
#include "testing/wire/native_precommit_record.hpp"
#include "testing/fixtures/runtime_pipe_fixture.hpp"

namespace {

namespace p = quorvan::platform;
namespace m = quorvan::migration;

std::filesystem::path root() {
  const char* dir = std::getenv("QUORVAN_MACHINE_ROOT");
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

std::map<std::string, std::string> read_script() {
  std::map<std::string, std::string> script;
  std::ifstream in(root() / "precommit-route-service.script");
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    script[line.substr(0, space)] = line.substr(space + 1);
  }
  return script;
}

// The image the driver attests an installation policy for: the recovery program installed beside
// the route service; empty when it cannot be read.
std::string recovery_image() {
  auto boundary = m::gen2_boundary_dir();
  if (!boundary.ok()) return {};
  // Read in one piece: the program is large, and a byte-wise read of it took longer than the
  // installing side waits for a sample's answer on a loaded machine.
  const std::filesystem::path path = boundary.value() / "QuorvanRecovery.exe";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::string image(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(image.data(), static_cast<std::streamsize>(image.size()))) return {};
  return image;
}

// How long the route service's precommit run stays open for the installing side's requests.
constexpr std::chrono::seconds kPrecommitWindow{120};

std::vector<std::uint8_t> hex_bytes(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// {"schema":1,"sample":[...],"policy":[...]} for the lease's installation and the recovery
// program, the driver record carrying the lease's (or the script's) boot and the script's
// outstanding count.
std::vector<std::uint8_t> complete_sample(std::span<const std::uint8_t> lease_bytes,
                                          std::map<std::string, std::string>& script) {
  const std::string lease_text(lease_bytes.begin(), lease_bytes.end());
  auto lease = m::parse_lease_data(lease_text);
  const std::string image = recovery_image();
  if (!lease.ok() || image.empty()) return {};
  std::vector<std::uint8_t> record = quorvan::testing::complete_handoff_precommit_record();
  std::vector<std::uint8_t> boot = hex_bytes(script["boot"]);
  if (boot.size() != 16) boot.assign(lease->binding.boot.begin(), lease->binding.boot.end());
  std::memcpy(&record[256 + 16], boot.data(), 16);
  if (script.count("outstanding")) {
    const auto outstanding = static_cast<std::uint32_t>(std::stoul(script["outstanding"]));
    for (std::size_t i = 0; i < 4; ++i) {
      record[128 + 88 + i] = static_cast<std::uint8_t>(outstanding >> (8 * i));
    }
  }
  const auto policy = quorvan::testing::installation_policy_record(
      lease->installation, image.size(), p::sha256(image),
      quorvan::testing::id16(quorvan::testing::kPrecommitBindingId),
      quorvan::testing::id16(quorvan::testing::kPrecommitSecondId));
  std::string text = "{\"schema\":1,\"sample\":[";
  for (std::size_t i = 0; i < record.size(); ++i) text += (i ? "," : "") + std::to_string(record[i]);
  text += "],\"policy\":[";
  for (std::size_t i = 0; i < policy.size(); ++i) text += (i ? "," : "") + std::to_string(policy[i]);
  text += "]}";
  return {text.begin(), text.end()};
}

void log_request(std::size_t length) {
  std::ofstream(root() / "precommit-route-service.log", std::ios::app) << length << "\n";
}

void run(const std::vector<std::string>& arguments, std::map<std::string, std::string>& script) {
  if (arguments.size() != 4 || arguments[1] != "--public-precommit") return;
  auto pipe = p::NamedPipeClient::open("\\\\.\\pipe\\Quorvan.Gen2.Precommit." + arguments[2],
                                       p::kGenericRead | p::kGenericWrite,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!pipe.ok()) return;
  auto lease = m::receive_pipe_frame_within_timeout(pipe.value(), 4096);
  if (!lease.ok()) return;
  log_request(lease->size());
  if (script["digest"] == "none") return;
  auto digest = p::sha256(lease.value());
  std::vector<std::uint8_t> answer(digest.begin(), digest.end());
  if (script["digest"] == "short") answer.pop_back();
  if (script["digest"] == "wrong") answer[0] ^= 1;
  if (!m::send_pipe_frame_within_timeout(pipe.value(), answer).ok()) return;
  // Like the real route service, each next request is awaited until the precommit window
  // closes, not for one frame's timeout: the installing side checks a good deal between its
  // samples, which on a loaded machine takes longer than a frame's timeout.
  const auto window_closes = std::chrono::steady_clock::now() + kPrecommitWindow;
  for (;;) {
    auto request = m::receive_pipe_frame(pipe.value(), 4, window_closes);
    if (!request.ok()) return;
    log_request(request->size());
    const bool end = request.value() == std::vector<std::uint8_t>(4, 0);
    const std::string sample = script["sample"];
    std::vector<std::uint8_t> body =
        end ? hex_bytes(script.count("finish") ? script["finish"] : "00")
        : sample == "complete" ? complete_sample(lease.value(), script)
                               : std::vector<std::uint8_t>(sample.begin(), sample.end());
    if (!m::send_pipe_frame_within_timeout(pipe.value(), body).ok() || end) return;
  }
}

std::string byte_array(const std::vector<std::uint8_t>& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? "," : "") + std::to_string(bytes[i]);
  return text + "]";
}

// The completion a running route service answers once the install is committed: the driver's
// record of a complete handoff in the request's boot, with the installation policy for the
// request's installation and the recovery program.
// A busy query (schema 2) is answered with no scope in use.
std::optional<std::string> completion_reply(const quorvan::api_types::runtime_pipe::Request& request) {
  if (request.schema == 2) {
    std::string text = "{\"request\":";
    quorvan::api_types::write_runtime_completion_request_json(request, text);
    return text + ",\"scopes\":0}";
  }
  const std::string image = recovery_image();
  if (image.empty()) return std::nullopt;
  std::vector<std::uint8_t> record = quorvan::testing::complete_handoff_precommit_record();
  std::memcpy(&record[256 + 16], request.binding.boot.data(), 16);
  const auto policy = quorvan::testing::installation_policy_record(
      request.installation, image.size(), p::sha256(image),
      quorvan::testing::id16(quorvan::testing::kPrecommitBindingId),
      quorvan::testing::id16(quorvan::testing::kPrecommitSecondId));
  std::string text = "{\"request\":";
  quorvan::api_types::write_runtime_completion_request_json(request, text);
  return text + ",\"native\":" + byte_array(record) + ",\"policy\":" + byte_array(policy) + "}";
}

void serve(std::vector<std::string> arguments) {
  if (arguments.size() < 2 || arguments[1] != "--public-precommit") {
    // Started as the installed route service: it serves the runtime pipe until it is stopped.
    quorvan::testing::serve_runtime_pipe_until_stopped(
        "QuorvanGen2RouteService", true,
        {}, completion_reply);
    return;
  }
  auto script = read_script();
  auto registered = p::register_service_ctrl_handler_ex(
      "QuorvanGen2RouteService", [](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) {
        return p::win32::kCallNotImplemented;
      });
  if (!registered.ok()) return;
  const p::ServiceStatusHandle handle = registered.value();
  p::ServiceStatus status;
  status.current_state = p::service::kRunning;
  (void)p::set_service_status(handle, status);
  run(arguments, script);
  status.current_state = p::service::kStopped;
  std::istringstream codes(script.count("exit") ? script["exit"] : "0 0");
  codes >> status.win32_exit_code >> status.service_specific_exit_code;
  (void)p::set_service_status(handle, status);
}

}  // namespace

int main() {
  std::vector<p::ServiceTableEntry> table;
  table.push_back({"QuorvanGen2RouteService", serve});
  auto served = p::start_service_ctrl_dispatcher(table);
  return served.ok() ? 0 : 1;
}
