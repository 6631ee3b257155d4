// The launcher with the full-update release data a test gives it through its environment: the
// approved setup's length, digest and signer, the routing baselines, and the fixture API host on
// 127.0.0.1 with its roots. A release's launcher would otherwise have to carry the digest of a
// later release's setup, which in turn carries this release's own record.

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvan_launcher/launcher_entry.hpp"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  namespace launcher = quorvan::quorvan_launcher;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  launcher::FullUpdateRelease release = launcher::compiled_full_update_release();
  // Unset or unreadable numbers leave the length at 0, which no full update matches.
  const std::string length = variable("QUORVAN_LAUNCHER_FIXTURE_LENGTH");
  release.setup.length = 0;
  std::from_chars(length.data(), length.data() + length.size(), release.setup.length);
  release.setup.sha256 = variable("QUORVAN_LAUNCHER_FIXTURE_SHA256");
  release.signer_thumbprints = comma_list(variable("QUORVAN_LAUNCHER_FIXTURE_SIGNER"));
  release.routing_baselines = comma_list(variable("QUORVAN_LAUNCHER_FIXTURE_BASELINES"));
  const std::string port_text = variable("QUORVAN_LAUNCHER_FIXTURE_PORT");
  std::uint16_t port = 0;
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec ==
      std::errc{}) {
    std::ifstream roots(variable("QUORVAN_LAUNCHER_FIXTURE_ROOTS"), std::ios::binary);
    std::ostringstream pem;
    pem << roots.rdbuf();
    release.setup.api = quorvan::backend_client::Endpoint{variable("QUORVAN_LAUNCHER_FIXTURE_HOST"),
                                                          port, pem.str()};
  }
  return launcher::launcher_entry(arguments, std::cerr, release);
}
