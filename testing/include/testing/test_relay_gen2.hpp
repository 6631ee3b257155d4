#pragma once

// A relay for tests on 127.0.0.1 that carries second-generation TCP endpoints: TLS with a
// certificate from a test CA made at start (IP 127.0.0.1, name "relay.quorvan.test"), then per
// connection the 8-byte open message, the 144-byte open receipt and "G2S1" stream frames both
// ways to a destination. Runs on its own thread until destroyed.
//
// Where the wire leaves a relay's behaviour open, it does the simplest correct thing:
// - the endpoints a connection may open are registered by the test (as the backend would tell an
//   exit): each open takes the registered endpoint whose permit it carries, and connects to the
//   loopback destination registered with it (the permit's own destination is a public address
//   the relay must never reach from a test); with none that matches the connection is closed;
// - the receipt carries the permit's endpoint digest, target key, target address (twice), exit
//   incarnation, a fresh nonce and the service certificate digest;
// - a relay made with a CA and a permit key (one run by the road, apart from the backend that
//   issues its permits) also admits an open that nobody registered when its permit is signed
//   with that key, and connects to the permit's own destination, which must be a loopback one;
// - data is accepted only at the next expected offset and acknowledged once written to the
//   destination (one ACK covers the frames that were already waiting behind each other, up to
//   a quarter of the window, and is sent before the relay waits for more, once a short body
//   came or an eighth of the window is unacknowledged); the service's FIN is
//   acknowledged with its offset + 1 once everything before it is written; the destination's end of
//   stream becomes one FIN after its data;
// - a renewal control (640 bytes) is answered with the SHA-256 of its bytes, unless a knob says
//   otherwise; the renewal permits are not checked further;
// - a destination that resets makes the relay reset the endpoint's connection.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_types/net_address.hpp"

namespace quorvan::testing {

// The steps of an endpoint's connection at which the relay can abort it with a TCP reset: the TLS
// handshake, the open message and permit read, the receipt (never sent), the service's first
// DATA, the relay's first ACK (never sent), a renewal control (never answered) and the service's
// FIN.
enum class Gen2Step : std::uint8_t { none, handshake, open, receipt, data, ack, renewal, fin };

struct TestRelayGen2Knobs {
  Gen2Step reset_at = Gen2Step::none;  // every connection reaching it is aborted there
  bool ignore_renewals = false;   // never answer a renewal control
  bool corrupt_renewal_ack = false;  // answer with a digest of other bytes
  bool cut_receipt = false;  // send only 143 bytes of the receipt, then close
  // Take the open and its permit, then send nothing until the service ends the connection;
  // `on_hold` is called (on the relay's thread) once the relay waits so.
  bool hold_receipt = false;
  std::function<void()> on_hold = {};
};

struct TestRelayGen2Counters {
  std::uint64_t connections = 0;
  std::uint64_t opens = 0;
  std::uint64_t renewals_acknowledged = 0;
  std::uint64_t data_bytes_up = 0;    // written to destinations
  std::uint64_t data_bytes_down = 0;  // sent back to the service
  std::uint64_t fins_received = 0;
  std::uint64_t resets = 0;
  std::uint64_t aborted = 0;  // at the `reset_at` step
  // The ports the connections came from, in order: the service's ends of them are the sockets
  // bound to those ports.
  std::vector<std::uint16_t> client_ports;
};

class TestRelayGen2 {
 public:
  TestRelayGen2();
  // Its certificate issued by the CA of these PEM texts; admits the permits `permit_key` signed.
  TestRelayGen2(const std::string& ca_certificate_pem, const std::string& ca_key_pem,
                const std::array<std::uint8_t, 32>& permit_key);
  ~TestRelayGen2();
  TestRelayGen2(const TestRelayGen2&) = delete;
  TestRelayGen2& operator=(const TestRelayGen2&) = delete;

  std::uint16_t port() const;
  static constexpr const char* kTlsName = "relay.quorvan.test";
  const std::string& ca_pem() const;
  std::string ca_der() const;
  // The DER of the relay's own certificate, which permits pin.
  std::string certificate_der() const;

  // The next open carries this permit's endpoint to `destination` (a loopback address).
  void register_endpoint(const std::vector<std::uint8_t>& permit,
                         const api_types::SocketAddress& destination);
  void set_knobs(const TestRelayGen2Knobs& knobs);
  TestRelayGen2Counters counters() const;

 private:
  struct State;
  void start();
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::testing
