// The updater with the release data a test gives it through its environment: the manifest keys,
// the signer thumbprints and the fixture download host on 127.0.0.1 with its roots.

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvan_update/updater_entry.hpp"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  namespace update = quorvan::quorvan_update;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  update::ReleaseData release = update::compiled_release_data();
  release.manifest_keys = variable("QUORVAN_UPDATE_FIXTURE_KEYS");
  release.trusted_signer_thumbprints = {variable("QUORVAN_UPDATE_FIXTURE_THUMBPRINT")};
  const std::string port_text = variable("QUORVAN_UPDATE_FIXTURE_PORT");
  std::uint16_t port = 0;
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec ==
      std::errc{}) {
    std::ifstream roots(variable("QUORVAN_UPDATE_FIXTURE_ROOTS"), std::ios::binary);
    std::ostringstream pem;
    pem << roots.rdbuf();
    release.reached_at =
        quorvan::backend_client::Endpoint{variable("QUORVAN_UPDATE_FIXTURE_HOST"), port, pem.str()};
  }
  return update::updater_main(arguments, std::cerr, release);
}
