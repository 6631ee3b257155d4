// road-fixtures: the backend side of an end-to-end run, on 127.0.0.1 only:
//
//   road-fixtures --demo-anchor DIR --ca-out FILE
//                 --relay PORT:UDP_PORT --relay PORT:UDP_PORT [--identity-from FILE]
//                 [--exit-certificate FILE --exit-certificate FILE]
//                 [--ticket-relay PORT:KEY_FILE --ticket-relay PORT:KEY_FILE] [--enrollment]
//                 [--plan-every-exit SLUG] [--later-member]
//
// It serves the fixture account backend (the test account's authority status, its registered
// device, the relay probe catalogue and the initial route plans; for a client, its sign-in,
// account and a game catalogue of the same two games and of Tolvar, whose ping it reads) with the two given test relays
// as the exits "fra-gen2-prod-01" and "syd-gen2-prod-01", and an approved configuration signed with the demo anchor's
// kept seed whose games "alpha" (the demo game, executable "alpha.exe") and "beta" (a program
// the tests did not write, executable "beta.exe") are routed through those relays.
// It writes the backend's CA certificate, leaves the boot witness of this boot in the machine
// root's registry (made by the installing program's own code, for the driver) and one JSON line on standard output: the
// backend's port and the SIDs the route service and the recovery tool run with, which the
// driver host is started with. On SIGHUP it reads the issued identity record in the
// --identity-from file (the installation enrolled after the backend came up) and answers for
// that installation's binding from then on, writing "identity <account> <generation>" or
// "identity refused: <why>". Each SIGUSR1 turns the relay probe catalogue between answering
// and answering 503 with "Retry-After: 2", writing "probes busy (served N)" or "probes answer
// (served N)". On SIGTERM or SIGINT it writes "served <path> <count>" for each backend route
// and exits.
//
// Each endpoint permit is signed with the demo anchor's kept permit seed, as the backend signs
// it: over the record it was sent, for the installation's certificate and the exit the last
// plan chose (its relay's certificate, DER, named by the --exit-certificate of the same place
// as its --relay). Before an identity is taken, or without those certificates, a permit names
// no certificates and the service refuses it.
//
// With a --ticket-relay for each relay (its own relay listener's port and the 32-byte ticket key
// it was started with) it hands out UDP tickets: each for the exit the request names, signed
// with that relay's key, its claims those of the installation's account and the request's
// registered device, game, route and exit.
//
// With --plan-every-exit SLUG the plans of that game offer every relay the client's probes
// reached, each at the latency the client measured and the quickest chosen, as a backend ranks
// them; each such plan is written as "plan SLUG: EXIT MS ms ...", quickest first. Each endpoint
// permit is signed for the exit its record names.
//
// With --later-member the replies a signed-in client reads (its sign-in, account, game catalogue
// and relay network) each carry a member the client does not list, "later_field": 1, as a later
// backend's would.
//
// With --enrollment it also serves the device enrollment to a signed-in client's installation:
// the authority status and the enrollment (installation, begin, finish, status) for the device
// the client last registered (its installation key), to the bearers the sign-in handed out,
// issuing from the demo anchor's service CA; from the finish on it answers for the issued
// binding. The authority status, registered device and identity status are then the
// enrollment's, so SIGHUP's identity does not change them.

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/configuration_authority.hpp"
#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "api_types/backend/sign_in.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "driver/endpoint_records.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/fixture_enrollment.hpp"
#include "testing/fixtures/fixture_udp_tickets.hpp"
#include "testing/rigs/gen2_permits.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/configuration/configuration_download.hpp"
#include "v1_gen2_control/request_pipe.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace {

using namespace quorvan;

struct RelayPorts {
  std::uint16_t port = 0;
  std::uint16_t udp_port = 0;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "road-fixtures: %s\nusage: road-fixtures --demo-anchor DIR --ca-out FILE "
               "--relay PORT:UDP_PORT --relay PORT:UDP_PORT "
               "[--identity-from FILE] [--exit-certificate FILE --exit-certificate FILE] "
               "[--ticket-relay PORT:KEY_FILE --ticket-relay PORT:KEY_FILE] [--enrollment] "
               "[--plan-every-exit SLUG] [--later-member]\n",
               why);
  return 2;
}

bool parse_port(std::string_view text, std::uint16_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out != 0;
}

bool parse_relay(std::string_view text, RelayPorts& out) {
  const auto colon = text.find(':');
  return colon != std::string_view::npos && parse_port(text.substr(0, colon), out.port) &&
         parse_port(text.substr(colon + 1), out.udp_port);
}

// A relay's own listener and the key its tickets are signed with.
struct TicketRelay {
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> key{};
};

bool parse_ticket_relay(std::string_view text, TicketRelay& out) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(0, colon), out.port)) {
    return false;
  }
  auto key = platform::read_file_prefix(std::filesystem::path(text.substr(colon + 1)), 64);
  if (!key || key->size() != out.key.size()) return false;
  std::copy(key->begin(), key->end(), out.key.begin());
  return true;
}

// The exits carry identifiers of the client's own relay sites, so that its route map names and
// places the relays a routed game's replies came through.
constexpr std::array<std::string_view, 2> kExitIds = {"fra-gen2-prod-01", "syd-gen2-prod-01"};

// The account the sign-in names and the device id it registers, which an enrollment binds.
constexpr const char* kRoadAccount = "acct_00112233445566778899aabbccddeeff";
constexpr const char* kRoadRegisteredDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Where an endpoint record (EPB1) keeps its target's key.
constexpr std::size_t kEndpointTargetKeyAt = 344;

// The installation key of the device the client last registered, if it did.
std::optional<platform::X25519Key> registered_installation_key(
    const testing::FixtureAccountBackend& account) {
  auto request = account.last_request(testing::FixtureAccountBackend::kDeviceRegister);
  if (!request) return std::nullopt;
  auto body = base::json::read_json<api_types::DeviceRegisterRequest>(request->body);
  if (!body.ok()) return std::nullopt;
  auto bytes = base::base64_decode(body->public_key);
  platform::X25519Key key{};
  if (!bytes.ok() || bytes->size() != key.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The latency the client measured to a relay's probe target: the median of its samples (at
// least 1 ms, as a plan's estimate is), or none when no probe came back.
std::optional<std::uint32_t> measured_latency(
    const std::vector<api_types::PhysicalRelayProbeResult>& results, std::string_view probe_id) {
  for (const auto& result : results) {
    if (result.probe_id != probe_id || result.samples.empty()) continue;
    std::vector<std::uint32_t> latencies;
    for (const auto& sample : result.samples) latencies.push_back(sample.latency_ms);
    std::sort(latencies.begin(), latencies.end());
    return std::max<std::uint32_t>(latencies[latencies.size() / 2], 1);
  }
  return std::nullopt;
}

std::string exit_id(std::size_t i) {
  return std::string(kExitIds.at(i));
}

// The logical route through an exit, as the configuration, the probes and the plans name it.
std::string route_id(std::size_t i) {
  return "lr" + std::to_string(i);
}

// The catalogue's games: the demo game and a program the tests did not write (a copy of curl),
// each known by its own executable.
struct RoadGame {
  const char* slug;
  const char* executable;
  const char* display_name;  // as the client's catalogue shows it
  const char* publisher;     // the signer the client's catalogue names for its executable
};
constexpr std::array<RoadGame, 2> kRoadGames = {
    {{"alpha", "alpha.exe", "Alpha", "Alpha Games"}, {"beta", "beta.exe", "Beta", "Beta Games"}}};

// One configuration target per relay for each game, its ingress the relay's listener.
std::string service_targets(const std::vector<RelayPorts>& relays) {
  std::string targets;
  for (const auto& game : kRoadGames) {
    for (std::size_t i = 0; i < relays.size(); ++i) {
      char physical[33];
      std::snprintf(physical, sizeof physical, "%032x", static_cast<unsigned>(i + 1));
      if (!targets.empty()) targets += ",";
      targets += "{\"slug\":\"" + std::string(game.slug) + "\",\"exit_relay_id\":\"" + exit_id(i) +
                 "\",\"physical_exit\":\"" + physical +
                 "\",\"source\":\"127.0.0.1\",\"source_binding\":\"" + std::string(64, 'a') +
                 "\",\"ingress\":\"127.0.0.1:" + std::to_string(relays[i].port) +
                 "\",\"relay_name\":\"" + testing::TestRelay::kTlsName +
                 "\",\"compartment\":1,\"udp\":{\"route_id\":\"" + route_id(i) +
                 "\",\"exit_relay_id\":\"" + exit_id(i) + "\",\"device_id\":\"\"}}";
    }
  }
  return "{\"version\":1,\"family\":4,\"targets\":[" + targets + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path anchor_dir, ca_out, identity_from;
  std::vector<RelayPorts> relays;
  std::vector<std::filesystem::path> exit_certificates;
  std::vector<TicketRelay> ticket_relays;
  bool serve_enrollment = false;
  bool later_member = false;
  std::set<std::string, std::less<>> plan_every_exit;  // games planned from the probes
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--enrollment") {
      serve_enrollment = true;
      continue;
    }
    if (option == "--later-member") {
      later_member = true;
      continue;
    }
    if (i + 1 == argc) return usage("an option has no value");
    if (option == "--demo-anchor") {
      anchor_dir = argv[i + 1];
    } else if (option == "--ca-out") {
      ca_out = argv[i + 1];
    } else if (option == "--identity-from") {
      identity_from = argv[i + 1];
    } else if (option == "--exit-certificate") {
      exit_certificates.emplace_back(argv[i + 1]);
    } else if (option == "--plan-every-exit") {
      plan_every_exit.emplace(argv[i + 1]);
    } else if (option == "--ticket-relay") {
      TicketRelay relay;
      if (!parse_ticket_relay(argv[i + 1], relay)) {
        return usage("a ticket relay is named by PORT:KEY_FILE, the file 32 bytes");
      }
      ticket_relays.push_back(relay);
    } else if (option == "--relay") {
      RelayPorts ports;
      if (!parse_relay(argv[i + 1], ports)) return usage("a relay is named by PORT:UDP_PORT");
      relays.push_back(ports);
    } else {
      return usage("unknown option");
    }
    ++i;
  }
  if (anchor_dir.empty() || ca_out.empty() ||
      relays.size() != 2 || (!exit_certificates.empty() && exit_certificates.size() != 2) ||
      (!ticket_relays.empty() && ticket_relays.size() != 2)) {
    return usage("the anchor, the CA file and two relays are required");
  }

  // Blocked before the backend's thread starts, so only the wait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return 1;

  auto authority_text = platform::read_file_prefix(anchor_dir / "authority.json", 1 << 16);
  auto seed_text = platform::read_file_prefix(anchor_dir / "configuration-signing.seed", 64);
  if (!authority_text || !seed_text || seed_text->size() != 32) {
    return usage("the demo anchor is incomplete");
  }
  auto authority = api_types::read_authority_json(*authority_text);
  if (!authority.ok()) return usage("the demo anchor's authority does not read");
  std::array<std::uint8_t, 32> seed{};
  std::copy(seed_text->begin(), seed_text->end(), seed.begin());
  const testing::Signer signer(seed, *authority);
  auto permit_seed_text = platform::read_file_prefix(anchor_dir / "gen2-permit.seed", 64);
  if (!permit_seed_text || permit_seed_text->size() != 32) {
    return usage("the demo anchor keeps no permit seed");
  }
  std::array<std::uint8_t, 32> permit_seed{};
  std::copy(permit_seed_text->begin(), permit_seed_text->end(), permit_seed.begin());
  const testing::PermitSigner permit_signer(permit_seed);
  std::vector<std::array<std::uint8_t, 32>> exit_pins;
  for (const auto& path : exit_certificates) {
    auto der = platform::read_file_prefix(path, 1 << 16);
    if (!der || der->empty()) return usage("an exit certificate cannot be read");
    exit_pins.push_back(platform::sha256(*der));
  }
  testing::PayloadShape shape;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  shape.issued_at = now - 100;
  shape.expires_at = now + 86'400;
  shape.sequence = 6;  // after the installed one
  shape.service_json = service_targets(relays);
  // A UDP route carries a game that names its processes: each game by its executable.
  std::map<std::string, std::vector<api_types::ProcessMatcher>> game_matchers;
  shape.games.clear();
  for (const auto& game : kRoadGames) {
    testing::GameShape entry;
    entry.slug = game.slug;
    entry.executables = {game.executable};
    entry.matchers_json = std::string(R"([{"executable":")") + game.executable + "\"}]";
    shape.games.push_back(std::move(entry));
    game_matchers[game.slug] = {{game.executable, {}, {}, {}, {}, {}}};
  }
  const std::string configuration = signer.envelope(shape);

  testing::FixtureBackend backend;
  testing::FixtureAccountBackend account(backend);
  api_types::PhysicalRelayProbeCatalogResponse catalog;
  catalog.sampled_at = now;
  std::map<std::string, testing::FixturePlanExit> exits;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    catalog.relays.push_back({exit_id(i), route_id(i),
                              api_types::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                              relays[i].udp_port, 3, 500});
    exits[exit_id(i)] = testing::FixturePlanExit{"127.0.0.1", route_id(i)};
  }
  account.set_catalog(catalog);
  account.set_plan_exits(exits);
  // The client's relay network names the same routes, each estimated by the account backend.
  api_types::RelayNetwork network;
  for (std::size_t i = 0; i < relays.size(); ++i) network.enabled_routes.push_back(route_id(i));
  account.set_relay_network(std::move(network));
  // The client's game catalogue names the same games, each by its executable and its publisher,
  // so that a client signed in to this backend finds the road's games among the player's running
  // programs (scripts/road-client signs the demo game as "Alpha Games").
  api_types::GameCatalogResponse client_games;
  client_games.version = 1;
  client_games.updated_at = now;
  for (const auto& game : kRoadGames) {
    api_types::GameCatalogEntry entry;
    entry.id = std::string(game.slug);
    entry.slug = std::string(game.slug);
    entry.display_name = std::string(game.display_name);
    entry.executables = {std::string(game.executable)};
    entry.process_matchers = {
        {std::string(game.executable), {}, {}, {}, std::string(game.publisher), {}}};
    client_games.games.push_back(std::move(entry));
  }
  // Tolvar, the game whose own log the client reads its battle ping from (client-gui's
  // tolvar-game plays it on the road): never routed here, as no copy of it carries the
  // publisher named for it.
  api_types::GameCatalogEntry tolvar;
  tolvar.id = tolvar.slug = "tolvar";
  tolvar.display_name = "Tolvar";
  tolvar.executables = {"tolvar.exe"};
  tolvar.process_matchers = {{"tolvar.exe", {}, {}, {}, "Morvel Games", {}}};
  client_games.games.push_back(std::move(tolvar));
  account.set_games(std::move(client_games), std::nullopt);
  account.set_account(kRoadAccount, "device-1", 1);
  account.set_registered_device(kRoadRegisteredDevice);
  if (later_member) {
    testing::FixtureRouteKnobs later;
    later.later_member = true;
    for (const char* path :
         {testing::FixtureAccountBackend::kClientLogin, testing::FixtureAccountBackend::kAccount,
          testing::FixtureAccountBackend::kGames, testing::FixtureAccountBackend::kRelayNetwork}) {
      account.set_knobs(path, later);
    }
  }

  std::optional<testing::TestCertificateAuthority> service_ca;
  std::optional<testing::FixtureEnrollment> enrollment;
  if (serve_enrollment) {
    auto ca_pem = platform::read_file_prefix(anchor_dir / "gen2-service-ca.pem", 1 << 16);
    auto ca_key = platform::read_file_prefix(anchor_dir / "gen2-service-ca.key", 1 << 16);
    if (!ca_pem || !ca_key) return usage("the demo anchor keeps no service CA");
    service_ca.emplace(testing::TestCertificateAuthority::from_pem(
        *ca_pem, *ca_key));
    testing::FixtureEnrollmentSettings settings;
    settings.account = kRoadAccount;
    settings.registered_device = kRoadRegisteredDevice;
    settings.installation_key_source = [&account] { return registered_installation_key(account); };
    // The access tokens the sign-in hands out name the account in their first two parts.
    settings.bearer_accepted = [prefix = testing::account_assertion(kRoadAccount, "")](
                                   const std::string& bearer) {
      return bearer.size() > prefix.size() && bearer.starts_with(prefix);
    };
    // Registered after the account's routes, so the enrollment's answer the paths both serve.
    enrollment.emplace(backend, *service_ca, std::move(settings));
  }

  // What the permits are signed for; the backend's thread reads it, SIGHUP changes it.
  std::mutex permit_mutex;
  std::array<std::uint8_t, 32> service_pin{};
  std::size_t planned_exit = 0;
  std::uint64_t permit_sequence = 0;
  // A game named by --plan-every-exit is planned as a backend plans from the client's own
  // measurements of the relays: every eligible exit the client reached, each at the latency it
  // measured (the median of its samples), the quickest chosen. Each plan is written out.
  account.set_asked_plan_edit([&](const api_types::Gen2InitialRouteRequest& asked,
                                  api_types::Gen2InitialRouteResponse& reply) {
    for (const auto& game : asked.games) {
      if (!plan_every_exit.contains(game.slug)) continue;
      std::vector<api_types::Gen2InitialRouteChoice> measured;
      for (const auto& exit : game.eligible_exit_relay_ids) {
        for (std::size_t i = 0; i < relays.size(); ++i) {
          if (exit != exit_id(i)) continue;
          if (auto latency = measured_latency(asked.client_latencies, exit)) {
            measured.push_back({game.slug, exit, route_id(i), "127.0.0.1", *latency});
          }
        }
      }
      if (measured.empty()) continue;  // nothing reached: the plan stays as built
      std::stable_sort(measured.begin(), measured.end(), [](const auto& a, const auto& b) {
        return a.estimated_client_to_exit_ms < b.estimated_client_to_exit_ms;
      });
      for (auto& choice : reply.choices) {
        if (choice.slug == game.slug) choice = measured.front();
      }
      for (auto& plan : reply.plans) {
        if (plan.slug == game.slug) plan.candidates = measured;
      }
      std::string line = "plan " + game.slug + ":";
      for (const auto& choice : measured) {
        line += " " + choice.exit_relay_id + " " +
                std::to_string(choice.estimated_client_to_exit_ms) + " ms";
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  });
  account.set_plan_edit([&](api_types::Gen2InitialRouteResponse& reply) {
    if (reply.choices.empty()) return;
    std::lock_guard lock(permit_mutex);
    for (std::size_t i = 0; i < relays.size(); ++i) {
      if (reply.choices.front().exit_relay_id == exit_id(i)) planned_exit = i;
    }
  });
  // A connection's permit is renewed only when its scope's grant moves on (about every 5 s on the
  // road), so a permit must outlast a grant period and the renewal after it: with 8 s, a permit
  // that took 2.5 s to reach its connection on a busy machine ran out before the next grant's
  // renewal and the game's connection was reset. The longest window the service accepts.
  constexpr std::uint64_t kPermitWindowMs = v1_gen2_tcp::kPermitLongestWindowMs;
  account.set_permit_edit([&](std::vector<std::uint8_t>& bytes) {
    auto fields = testing::good_permit_fields(kPermitWindowMs);
    std::lock_guard lock(permit_mutex);
    // The exit is the one the endpoint's record names (its target key, the exit's physical id,
    // read where the record keeps it: the record's own check refuses the road's loopback
    // destinations); a record that names none of the relays gets the plan's exit.
    std::size_t exit = planned_exit;
    if (bytes.size() >= kEndpointTargetKeyAt + 16) {
      for (std::size_t i = 0; i < relays.size(); ++i) {
        driver::Id16 physical{};
        physical.back() = static_cast<std::uint8_t>(i + 1);
        if (std::equal(physical.begin(), physical.end(), bytes.begin() + kEndpointTargetKeyAt)) {
          exit = i;
        }
      }
    }
    fields.service_certificate = service_pin;
    fields.exit_certificate =
        exit < exit_pins.size() ? exit_pins[exit] : std::array<std::uint8_t, 32>{};
    fields.sequence = ++permit_sequence;
    fields.ingress = api_types::SocketAddress::ipv4({127, 0, 0, 1}, relays[exit].port);
    // The record exactly as it was sent: the service refuses a permit over any other bytes.
    auto unsigned_bytes = testing::permit_bytes(fields);
    std::copy_n(bytes.begin(), driver::kEpb1Bytes, unsigned_bytes.begin());
    bytes = permit_signer.sign_bytes(std::move(unsigned_bytes));
  });
  // The UDP tickets: the exit the request names is the relay that signs its ticket.
  std::optional<testing::FixtureUdpTickets> tickets;
  if (!ticket_relays.empty()) {
    tickets.emplace(
        backend,
        [&ticket_relays](const api_types::V1RouteClaims& claims) {
          std::size_t relay = 0;
          for (std::size_t i = 0; i < ticket_relays.size(); ++i) {
            if (!claims.path.empty() && claims.path.back() == exit_id(i)) relay = i;
          }
          return api_types::V1TransportOffer{
              testing::sign_relay_ticket(ticket_relays[relay].key, claims),
              "127.0.0.1:" + std::to_string(ticket_relays[relay].port),
              testing::TestRelay::kTlsName, std::nullopt};
        },
        std::string());
    // The claims name the game's processes as its catalogue entry does.
    tickets->set_claims_edit([&game_matchers](api_types::V1RouteClaims& claims) {
      // A ticket is issued at the backend's present time: the service takes its issued_at as a
      // sample of the control plane's clock. A backdated one set that clock a minute behind, so
      // every endpoint permit signed after the game's first datagrams looked not yet valid.
      claims.issued_at = static_cast<std::uint64_t>(std::time(nullptr));
      const auto matchers = game_matchers.find(claims.game_slug);
      if (matchers == game_matchers.end()) return;  // not a game of the catalogue: left as asked
      claims.matchers_sha256 = v1_data_plane::digest_process_matchers(matchers->second);
      claims.executable_basenames = v1_data_plane::collect_distinct_executables(matchers->second);
    });
  }
  std::atomic<std::uint64_t> configurations_served{0};
  backend.route("GET", std::string(v1_data_plane::kApprovedConfigurationPath),
                [&](const testing::FixtureRequest&) {
                  ++configurations_served;
                  testing::FixtureResponse response;
                  response.headers["content-type"] = "application/json";
                  response.body = configuration;
                  return response;
                });

  std::ofstream(ca_out) << backend.ca_pem();
  if (auto witness = migration::ensure_boot_witness(true); !witness.ok()) {
    return usage(("the boot witness cannot be made: " + witness.error().text()).c_str());
  }
  base::json::Writer w;
  w.begin_object();
  w.key("port");
  w.unsigned_integer(backend.port());
  w.key("route_service_sid");
  w.string(v1_gen2_control::route_service_sid_text());
  w.key("recovery_service_sid");
  w.string(platform::sid_to_string(platform::service_sid(migration::kRecoveryServiceName)));
  w.key("exits");
  w.begin_array();
  for (std::size_t i = 0; i < relays.size(); ++i) w.string(exit_id(i));
  w.end_array();
  w.end_object();
  std::printf("%s\n", w.text().c_str());
  std::fflush(stdout);

  int signal = 0;
  bool probes_busy = false;
  while (sigwait(&stops, &signal) == 0 && (signal == SIGHUP || signal == SIGUSR1)) {
    if (signal == SIGUSR1) {
      probes_busy = !probes_busy;
      account.set_knobs(testing::FixtureAccountBackend::kProbeCatalog,
                        probes_busy ? testing::FixtureRouteKnobs::refuse(503, "2")
                                    : testing::FixtureRouteKnobs{});
      std::printf("probes %s (served %llu)\n", probes_busy ? "busy" : "answer",
                  static_cast<unsigned long long>(
                      account.requests(testing::FixtureAccountBackend::kProbeCatalog)));
      std::fflush(stdout);
      continue;
    }
    auto text = platform::read_file_prefix(identity_from, 1 << 16);
    if (!text) {
      std::printf("identity refused: the record cannot be read\n");
    } else if (auto issued = api_types::read_issued_json(*text); !issued.ok()) {
      std::printf("identity refused: %s\n", issued.error().text().c_str());
    } else {
      const auto& binding = issued->binding;
      account.set_account(binding.account, binding.device, binding.generation);
      account.set_registered_device(binding.registered_device);
      account.set_issued(*text);
      // The account identity the service holds a ticket's claims to.
      if (tickets)
        tickets->set_account_identity(binding.account + "." + binding.device + "@gen2.quorvan");
      auto chain = platform::read_pem_certificates(issued->certificate_pem);
      if (chain && !chain->empty()) {
        std::lock_guard lock(permit_mutex);
        service_pin = platform::sha256(chain->front());
      }
      std::printf("identity %s %llu\n", binding.account.c_str(),
                  static_cast<unsigned long long>(binding.generation));
    }
    std::fflush(stdout);
  }
  for (const char* path : {testing::FixtureAccountBackend::kAuthorityStatus,
                           testing::FixtureAccountBackend::kRegisteredDevice,
                           testing::FixtureAccountBackend::kProbeCatalog,
                           testing::FixtureAccountBackend::kInitialRoutePlan,
                           testing::FixtureAccountBackend::kEndpointPermit,
                           testing::FixtureAccountBackend::kClientLogin,
                           testing::FixtureAccountBackend::kAccount,
                           testing::FixtureAccountBackend::kDeviceRegister,
                           testing::FixtureAccountBackend::kGames,
                           testing::FixtureAccountBackend::kRelayNetwork,
                           testing::FixtureAccountBackend::kRouteEstimate}) {
    std::printf("served %s %llu\n", path, static_cast<unsigned long long>(account.requests(path)));
  }
  if (enrollment) {
    std::map<std::string, unsigned long long> operations;
    for (const auto& operation : enrollment->operations()) ++operations[operation];
    for (const auto& [operation, count] : operations) {
      std::printf("served enrollment %s %llu\n", operation.c_str(), count);
    }
    std::printf("identities issued %zu\n", enrollment->identities_issued());
  }
  if (tickets) {
    std::printf("served %s %llu\n", testing::FixtureUdpTickets::kUdpTicket,
                static_cast<unsigned long long>(tickets->requests()));
  }
  std::printf("served %s %llu\n", std::string(v1_data_plane::kApprovedConfigurationPath).c_str(),
              static_cast<unsigned long long>(configurations_served.load()));
  return 0;
}
