// The earlier route service QuorvanRoute as the updater's tests need it: a service whose own
// process serves the local command interface on 127.0.0.1. It writes the port it listens on to
// "route-standin.port" in the machine root before it serves, and answers a command carrying the
// token of "route-standin.token" with the bytes of "route-standin.reply" (401 otherwise).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/model/service_control.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/machine/service_stop.hpp"

namespace {

namespace p = quorvan::platform;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  const char* root_text = std::getenv("QUORVAN_MACHINE_ROOT");
  if (root_text == nullptr) return 2;
  const fs::path root(root_text);
  quorvan::testing::FixtureBackend commands(quorvan::testing::FixtureScheme::http);
  commands.route("POST", "/v1/command", [root](const quorvan::testing::FixtureRequest& request) {
    quorvan::testing::FixtureResponse response;
    const auto token = request.headers.find("x-zilo-token");
    if (token == request.headers.end() || token->second != read_text(root / "route-standin.token") ||
        request.body != R"({"command":"status"})") {
      response.status = 401;
      return response;
    }
    response.body = read_text(root / "route-standin.reply");
    return response;
  });
  {
    std::ofstream(root / "route-standin.port.new") << commands.port();
  }
  fs::rename(root / "route-standin.port.new", root / "route-standin.port");
  std::vector<p::ServiceTableEntry> table;
  table.push_back({"QuorvanRoute", [](std::vector<std::string>) {
                     quorvan::testing::run_until_stopped("QuorvanRoute");
                   }});
  auto served = p::start_service_ctrl_dispatcher(table);
  commands.stop();
  return served.ok() ? 0 : 1;
}
