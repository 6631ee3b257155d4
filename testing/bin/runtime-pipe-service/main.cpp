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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/pipe/service_written_records.hpp"
#include "platform/model/service_control.hpp"
#include "testing/fixtures/runtime_pipe_fixture.hpp"

namespace {

namespace p = quorvan::platform;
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

}  // namespace

int main() {
  std::vector<p::ServiceTableEntry> table;
  table.push_back({"QuorvanGen2RouteService", [](std::vector<std::string>) {
                     quorvan::testing::serve_runtime_pipe_until_stopped(
                         "QuorvanGen2RouteService", read_script() != "none",
                         [] {
                           std::ofstream(root() / "runtime-pipe-service.log", std::ios::app)
                               << "request\n";
                         },
                         [](const runtime_pipe::Request& request) -> std::optional<std::string> {
                           const std::string script = read_script();
                           if (script == "silent") return std::nullopt;
                           return reply_body(script, request);
                         });
                   }});
  auto served = p::start_service_ctrl_dispatcher(table);
  return served.ok() ? 0 : 1;
}
