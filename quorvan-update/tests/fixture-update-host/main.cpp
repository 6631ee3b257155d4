// The download host of an update road, on 127.0.0.1: it offers one client-only release on the
// stable channel, its manifest signed by the tests' manifest key, and serves that release's setup.
// With --full-update it is also the API host of a full update: a POST of the full-update download
// path carrying the ticket in its header is answered with that setup, any other ticket with 403.
//
//   quorvan-update-fixture-host --setup FILE --version VERSION --baseline SHA256 --publisher FILE
//                               --roots-out FILE [--full-update FILE --ticket TICKET]
//
// It writes the host's CA certificate to the --roots-out file and one line on standard output
// with what an updater needs to trust it, as the fixture updater reads them from its environment:
// "port <port> keys <kid>:<key> thumbprint <signer>". It serves until SIGTERM or SIGINT, then
// writes "served <count>" and exits 0; 1 when it cannot start, 2 on bad arguments.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "support/signed_manifests.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/fixtures/publisher_signing.hpp"

namespace {

namespace update = quorvan::quorvan_update;
constexpr std::string_view kKid = "fixture-1";
constexpr std::string_view kSetupPath = "/files/QuorvanSetup.exe";
constexpr std::string_view kFullUpdatePath = "/v1/gen2/full-update/download";
constexpr std::string_view kTicketHeader = "x-quorvan-update-ticket";
// The client ABI of the route service this build installs.
constexpr std::uint32_t kClientAbi = 5;

// In one read: a full release's setup is some hundreds of megabytes.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  bool known = argc == 11 || argc == 15;
  for (int i = 1; known && i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    known = !options.contains(option) &&
            (option == "--setup" || option == "--version" || option == "--baseline" ||
             option == "--publisher" || option == "--roots-out" || option == "--full-update" ||
             option == "--ticket");
    options[option] = argv[i + 1];
  }
  if (!known || options.contains("--full-update") != options.contains("--ticket") ||
      options.size() != static_cast<std::size_t>(argc / 2) ||
      !quorvan::quorvan_enrollment::parse_semantic_version(options["--version"])) {
    std::cerr << "usage: quorvan-update-fixture-host --setup FILE --version VERSION --baseline "
                 "SHA256 --publisher FILE --roots-out FILE [--full-update FILE --ticket TICKET]\n";
    return 2;
  }
  auto setup = read_whole(options["--setup"]);
  auto kept = read_whole(options["--publisher"]);
  std::optional<std::string> full_update;
  if (options.contains("--full-update")) {
    full_update = read_whole(options["--full-update"]);
    if (!full_update) {
      std::cerr << "quorvan-update-fixture-host: cannot read the full update's setup\n";
      return 1;
    }
  }
  if (!setup || !kept) {
    std::cerr << "quorvan-update-fixture-host: cannot read the setup or the publisher\n";
    return 1;
  }
  auto publisher = quorvan::testing::TestPublisher::from_pem(*kept);
  if (!publisher.ok()) {
    std::cerr << "quorvan-update-fixture-host: the publisher file is not one\n";
    return 1;
  }

  // SIGTERM and SIGINT are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  update::Manifest manifest = update::test::good_manifest(update::Channel::stable,
                                                          options["--version"]);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  manifest.published_at = now - 60;
  manifest.expires_at = now + 86'400;
  manifest.installer.url = "https://" + std::string(update::kDownloadHost) + std::string(kSetupPath);
  manifest.installer.size = setup->size();
  manifest.installer.sha256 = quorvan::base::hex_encode(quorvan::platform::sha256(*setup));
  manifest.client_only = update::ClientOnly{kClientAbi, options["--baseline"]};
  const std::string thumbprint = update::test::thumbprint_of(publisher.value());
  manifest.authenticode_thumbprints = {thumbprint};
  manifest.notes_url = "https://" + std::string(update::kDownloadHost) + "/notes/" +
                       options["--version"];
  const std::string envelope = update::test::signed_envelope(manifest, kKid);

  quorvan::testing::FixtureBackend host;
  const std::string channel_path = "/download/updates/windows-stable.json";
  host.route("GET", channel_path, [envelope](const quorvan::testing::FixtureRequest&) {
    quorvan::testing::FixtureResponse r;
    r.body = envelope;
    return r;
  });
  const std::string setup_bytes = std::move(*setup);
  host.route("GET", std::string(kSetupPath), [&setup_bytes](const quorvan::testing::FixtureRequest&) {
    quorvan::testing::FixtureResponse r;
    r.body = setup_bytes;
    return r;
  });
  if (full_update) {
    auto bytes = std::make_shared<const std::string>(std::move(*full_update));
    host.route(
        "POST", std::string(kFullUpdatePath),
        [bytes, ticket = options["--ticket"]](const quorvan::testing::FixtureRequest& request) {
          quorvan::testing::FixtureResponse r;
          const auto sent = request.headers.find(std::string(kTicketHeader));
          if (sent == request.headers.end() || sent->second != ticket) {
            r.status = 403;
            return r;
          }
          r.body = *bytes;
          return r;
        });
  }
  {
    std::ofstream roots(options["--roots-out"], std::ios::binary | std::ios::trunc);
    roots << host.ca_pem();
    if (!roots.flush()) {
      std::cerr << "quorvan-update-fixture-host: cannot write " << options["--roots-out"] << "\n";
      return 1;
    }
  }
  const auto& key = update::test::manifest_signer().public_key();
  std::cout << "port " << host.port() << " keys " << kKid << ":"
            << update::test::base64url(
                   std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))
            << " thumbprint " << thumbprint << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  host.stop();
  std::cout << "served " << host.requests_served() << std::endl;
  return 0;
}
