// Runs a test relay on 127.0.0.1 until standard input closes. Prints one line of JSON: the
// TCP and UDP ports and a transport offer with a ticket the relay accepts (valid for an hour);
// writes the CA certificate to the file named by --ca-out. Knobs as flags (see testing/README.md).
#include <charconv>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "api_types/transport_offer.hpp"
#include "base/json/record.hpp"
#include "testing/test_relay.hpp"

namespace {

// A whole decimal number, or none.
std::optional<int> number(const char* text) {
  int value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || at != end) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  quorvan::testing::TestRelayKnobs knobs;
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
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
  quorvan::testing::TestRelay relay;
  relay.set_knobs(knobs);
  if (!ca_out.empty()) {
    std::ofstream(ca_out) << relay.ca_pem();
  }
  const auto offer = relay.offer(quorvan::testing::test_route_claims());
  std::cout << R"({"port":)" << relay.port() << R"(,"udp_port":)" << relay.udp_port()
            << R"(,"offer":)" << quorvan::base::json::write_json(offer) << "}" << std::endl;
  // Blocks until the caller closes our input; the relay runs on its own thread meanwhile.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
