// Runs a test relay on 127.0.0.1 until standard input closes. Prints one line of JSON: the
// TCP and UDP ports and a transport offer with a ticket the relay accepts (valid for an hour);
// writes the CA certificate to the file named by --ca-out. Knobs as flags (see testing/README.md).
// With --gen2-ca CERT KEY --gen2-permit-key FILE it also carries second-generation TCP endpoints
// on a port of its own ("gen2_port" in the line), its certificate issued by that CA and written
// (DER) to --gen2-certificate-out, admitting each open whose permit that key signed (a demo
// build only: the permits name the road's loopback destinations). With --ticket-key FILE as well
// (32 bytes) its own listener's certificate is issued by that CA too and it accepts the tickets
// that key signs, which a backend run apart hands out. A line "refuse" on its input makes those
// endpoints close every connection at its TLS handshake from then on, "accept" serves them again;
// each is answered with a line "refusing" or "accepting". When its input closes it prints one
// line of what those endpoints carried, and one of how many datagrams its path dropped.
// --delay-ms N holds each datagram it sends on towards a destination, and each echo of a relay
// probe, for N ms; --loss-percent P drops P of every 100 of them. A line "delay N" or "loss P" on
// its input changes either while it runs, answered with "path delay N ms loss P%".
#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "api_types/demo_loopback.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/json/record.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "testing/fixtures/test_relay_gen2.hpp"

namespace {

// A whole decimal number, or none.
std::optional<int> number(const char* text) {
  int value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || at != end) return std::nullopt;
  return value;
}

std::optional<std::string> whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "delay N" or "loss P": the relay's path changed, or false when the line is neither.
bool change_path(const std::string& line, quorvan::testing::TestRelayPath& path) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return false;
  const auto value = number(line.c_str() + space + 1);
  if (!value || *value < 0) return false;
  const auto word = line.substr(0, space);
  if (word == "delay") {
    path.delay = std::chrono::milliseconds(*value);
  } else if (word == "loss" && *value <= 100) {
    path.loss_percent = *value;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quorvan::testing::TestRelayKnobs knobs;
  quorvan::testing::TestRelayPath path;
  std::string ca_out;
  std::string gen2_ca_cert, gen2_ca_key, gen2_permit_key, gen2_certificate_out, ticket_key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
    } else if (arg == "--gen2-ca" && i + 2 < argc) {
      gen2_ca_cert = argv[++i];
      gen2_ca_key = argv[++i];
    } else if (arg == "--gen2-permit-key" && has_value) {
      gen2_permit_key = argv[++i];
    } else if (arg == "--gen2-certificate-out" && has_value) {
      gen2_certificate_out = argv[++i];
    } else if (arg == "--ticket-key" && has_value) {
      ticket_key_file = argv[++i];
    } else if (arg == "--stall-handshake") {
      knobs.stall_handshake = true;
    } else if (arg == "--refuse-hello") {
      knobs.refuse_hello = true;
    } else if (arg == "--never-acknowledge") {
      knobs.never_acknowledge = true;
    } else if (arg == "--stall-after-hello") {
      knobs.stall_after_hello = true;
    } else if (arg == "--drop-pongs") {
      knobs.drop_pongs = true;
    } else if (arg == "--reset-on-open") {
      knobs.reset_on_open = true;
    } else if (arg == "--delay-ms" && has_value && number(argv[i + 1]) >= 0) {
      path.delay = std::chrono::milliseconds(*number(argv[++i]));
    } else if (arg == "--loss-percent" && has_value && number(argv[i + 1]) >= 0 &&
               number(argv[i + 1]) <= 100) {
      path.loss_percent = *number(argv[++i]);
    } else if (arg == "--pong-delay-ms" && has_value && number(argv[i + 1])) {
      knobs.pong_delay = std::chrono::milliseconds(*number(argv[++i]));
    } else if (arg == "--close-after-frames" && has_value && number(argv[i + 1])) {
      knobs.close_after_frames = *number(argv[++i]);
    } else if (arg == "--bad-frame-after-frames" && has_value && number(argv[i + 1])) {
      knobs.bad_frame_after_frames = *number(argv[++i]);
    } else {
      std::cerr << "unknown argument " << arg << '\n';
      return 2;
    }
  }
  std::unique_ptr<quorvan::testing::TestRelayGen2> gen2;
  if (!gen2_ca_cert.empty() || !gen2_permit_key.empty()) {
    auto cert = whole_file(gen2_ca_cert);
    auto key = whole_file(gen2_ca_key);
    auto permit_key = whole_file(gen2_permit_key);
    if (!cert || !key || !permit_key || permit_key->size() != 32) {
      std::cerr << "the Gen2 endpoint protocol needs a CA certificate and key and a 32-byte "
                   "permit key\n";
      return 2;
    }
    // The road's destinations are on 127.0.0.1: a permit's record names one only where the
    // demo build lets loopback stand for a public address.
    if (auto allowed = quorvan::api_types::allow_demo_loopback_routes(); !allowed) {
      std::cerr << allowed.error().message << '\n';
      return 2;
    }
    std::array<std::uint8_t, 32> permit{};
    std::copy(permit_key->begin(), permit_key->end(), permit.begin());
    gen2 = std::make_unique<quorvan::testing::TestRelayGen2>(*cert, *key, permit);
    if (!gen2_certificate_out.empty()) {
      std::ofstream(gen2_certificate_out, std::ios::binary) << gen2->certificate_der();
    }
  }
  std::unique_ptr<quorvan::testing::TestRelay> made;
  if (!ticket_key_file.empty()) {
    auto cert = whole_file(gen2_ca_cert);
    auto key = whole_file(gen2_ca_key);
    auto ticket_key = whole_file(ticket_key_file);
    if (!cert || !key || !ticket_key || ticket_key->size() != 32) {
      std::cerr << "a ticket key needs the CA of --gen2-ca and 32 bytes of key\n";
      return 2;
    }
    std::array<std::uint8_t, 32> ticket{};
    std::copy(ticket_key->begin(), ticket_key->end(), ticket.begin());
    made = std::make_unique<quorvan::testing::TestRelay>(*cert, *key, ticket);
  } else {
    made = std::make_unique<quorvan::testing::TestRelay>();
  }
  quorvan::testing::TestRelay& relay = *made;
  relay.set_knobs(knobs);
  relay.set_path(path);
  if (!ca_out.empty()) {
    std::ofstream(ca_out) << relay.ca_pem();
  }
  const auto offer = relay.offer(quorvan::testing::test_route_claims());
  std::cout << R"({"port":)" << relay.port() << R"(,"udp_port":)" << relay.udp_port()
            << R"(,"offer":)" << quorvan::base::json::write_json(offer);
  if (gen2) std::cout << R"(,"gen2_port":)" << gen2->port();
  std::cout << "}" << std::endl;
  // Blocks until the caller closes our input; the relay runs on its own thread meanwhile.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (change_path(line, path)) {
      relay.set_path(path);
      std::cout << "path delay " << path.delay.count() << " ms loss "
                << path.loss_percent << "%" << std::endl;
      continue;
    }
    if (!gen2) continue;
    if (line == "refuse") {
      gen2->set_knobs({.reset_at = quorvan::testing::Gen2Step::handshake});
      std::cout << "refusing" << std::endl;
    } else if (line == "accept") {
      gen2->set_knobs({});
      std::cout << "accepting" << std::endl;
    }
  }
  std::cout << "path dropped=" << relay.counters().path_dropped << std::endl;
  if (gen2) {
    const auto c = gen2->counters();
    std::cout << "gen2 connections=" << c.connections << " opens=" << c.opens
              << " bytes_up=" << c.data_bytes_up << " bytes_down=" << c.data_bytes_down
              << " resets=" << c.resets << std::endl;
  }
  return 0;
}
