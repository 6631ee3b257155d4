#pragma once

// A relay for tests on 127.0.0.1: TLS with a certificate from a test CA made at start (for the
// IP 127.0.0.1 and the name "relay.quorvan.test"), a TCP port and a UDP port chosen by the
// system. It checks the hello's ticket against its own ticket key, answers "QVOK" or refuses
// with "QVNO", and then plays the exit role: an `Open` makes a real TCP connection to the flow's
// destination and the relay pumps both ways with stream offsets, acknowledgements and the
// 524,288-byte window; datagram frames go to and come from UDP destinations; `Ping` is answered
// with `Pong`; on UDP it answers path probes. Runs on its own thread until destroyed.
//
// Where the wire leaves a relay's behaviour open, it does the simplest correct thing:
// - the ticket's `mac` is the lowercase hex HMAC-SHA-256, under the relay's ticket key, of the
//   claims written as compact JSON; a ticket whose `expires_at` has passed by the wall clock is
//   refused like a bad mac;
// - destinations other than loopback addresses are refused with `Reset` (reason 2), so a test
//   can never reach past this machine;
// - stream data is accepted only at the next expected offset (a retransmission of bytes already
//   written is acknowledged again; a gap resets the flow, reason 3) and acknowledged once it is
//   written to the destination, with one `Ack` per flow for all the frames read while more of
//   the client's input was already waiting (at most a quarter window's worth), sent ahead of the
//   flow's next data to the client or else 5 ms after it was first owed; the client's end of
//   stream is acknowledged with its final offset + 1 once everything before it is written;
// - flows belong to the ticket's session group: an `Open` for a flow the session already has,
//   arriving on another connection, moves the flow to that connection, which sends again what
//   the client has not acknowledged; a flow whose connection closes waits 5 s for such an
//   `Open`, then its destination connection is closed;
// - a path-probe reply's proof is HMAC-SHA-256 under the ticket key over the 8-byte probe id;
// - on its UDP port it also stands in for a probed destination: it answers the destination
//   probes ("QVD1", 88 bytes) of the grants it made with a destination result "QVR1";
// - `Activate` is recorded and otherwise needs nothing of the exit.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/relay_wire.hpp"
#include "api_types/route_claims.hpp"
#include "api_types/route_plan.hpp"
#include "api_types/transport_offer.hpp"

namespace quorvan::testing {

// The steps of a relay connection at which the relay can abort it: the TLS handshake, the hello,
// the first frame of each kind a session sends on a path (a probe, a flow's open, its data, its
// end) or the relay's first acknowledgement, and the session's own close (the first flow it
// resets, as it does with every open flow when it shuts down, or else the end of its input).
enum class RelayStep : std::uint8_t { none, handshake, hello, probe, open, data, ack, fin, close };

// A frame the relay sends with its answer to the hello, before the client has sent any: in the
// answer's own record, or in a record of its own behind it, the two sent in one write.
enum class HelloAnswerRider : std::uint8_t { none, same_record, next_record };
// The rider is a `Pong` with this sequence number.
inline constexpr std::uint64_t kHelloAnswerRiderPong = 4321;

// What a test can make the relay do wrong; each applies to connections accepted after it is set.
struct TestRelayKnobs {
  // Fault at step n: the `reset_nth`th time any connection reaches `reset_at` (counted across the
  // relay from the knobs' setting), the relay aborts that connection with a TCP reset and sends
  // nothing more on it; the steps after it, and other connections, go on as usual.
  RelayStep reset_at = RelayStep::none;
  int reset_nth = 1;
  bool stall_handshake = false;     // accept TCP, never answer TLS
  bool refuse_hello = false;        // answer the hello with "QVNO"
  bool never_acknowledge = false;   // read the hello, answer nothing
  int acknowledgement_prefix = -1;  // >= 0: send that many bytes of "QVOK", then close
  bool stall_after_hello = false;   // acknowledge, then neither read nor send
  bool drop_pongs = false;
  std::chrono::milliseconds pong_delay{0};
  bool reset_on_open = false;        // answer every Open with Reset (reason 4)
  int close_after_frames = -1;       // >= 0: close the connection after that many frames
  int bad_frame_after_frames = -1;   // >= 0: after that many frames, send a frame with bad magic
  int key_update_after_frames = -1;  // >= 0: after that many frames, ask the client for new keys
  HelloAnswerRider hello_answer_rider = HelloAnswerRider::none;
};

// What the relay's path adds to each datagram it sends on towards a destination and to each
// echo of a relay probe: a relay as far away, or as lossy, as the path makes it.
struct TestRelayPath {
  std::chrono::milliseconds delay{0};
  int loss_percent = 0;  // 0 to 100: that many of every 100 datagrams in a row are dropped
};

struct TestRelayCounters {
  std::uint64_t connections = 0;
  std::uint64_t hellos_accepted = 0;
  std::uint64_t hellos_refused = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t flows_opened = 0;
  std::uint64_t resets_received = 0;
  std::uint64_t acks_received = 0;
  std::uint64_t connections_reset = 0;  // aborted at the `reset_at` step
  std::uint64_t path_dropped = 0;  // datagrams and probe echoes lost on the path (TestRelayPath)
  std::uint64_t last_activation = 0;
  std::vector<std::string> nonces;  // of accepted hellos, in order
  // The ports the connections came from, in order: the client's ends are the sockets bound to them.
  std::vector<std::uint16_t> client_ports;
};

// A ticket that a relay with `ticket_key` accepts: the claims and their MAC under the key.
api_types::V1SignedTicket sign_relay_ticket(const std::array<std::uint8_t, 32>& ticket_key,
                                            const api_types::V1RouteClaims& claims);

class TestRelay {
 public:
  TestRelay();
  // Its certificate issued by the CA of these PEM texts, accepting the tickets `ticket_key`
  // signs (a relay run apart from the backend that hands out its tickets).
  TestRelay(const std::string& ca_certificate_pem, const std::string& ca_key_pem,
            const std::array<std::uint8_t, 32>& ticket_key);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  std::uint16_t udp_port() const;
  std::string ingress_address() const;  // "127.0.0.1:<port>"
  static constexpr const char* kTlsName = "relay.quorvan.test";
  const std::string& ca_pem() const;
  api_types::Bytes ca_der() const;

  // A ticket this relay accepts (or, with another relay's key, refuses).
  api_types::V1SignedTicket sign(const api_types::V1RouteClaims& claims) const;
  // An offer for this relay carrying a ticket signed by it.
  api_types::V1TransportOffer offer(const api_types::V1RouteClaims& claims) const;

  // A destination-probe grant whose endpoint is this relay's UDP port, for a request naming
  // `expected`; the answer reports `value`, with `answer_length` bytes (extra bytes are zeros).
  api_types::Gen2DestinationProbeGrant grant_destination_probe(const std::string& exit,
                                                               const api_types::IpAddress& expected,
                                                               std::uint16_t value,
                                                               std::size_t answer_length = 50);

  void set_knobs(const TestRelayKnobs& knobs);
  // Takes effect for the next datagram towards a destination, on every connection, and for the
  // next probe echo.
  void set_path(const TestRelayPath& path);
  TestRelayCounters counters() const;
  // Closes every open relay connection (the listener stays).
  void drop_connections();
  // Every connection open now whose ticket carries this session id stops answering and handling
  // what it reads (it still reads, so the client sees no error).
  void stall_connections_of(const std::string& ticket_session_id);

 private:
  void start();
  struct State;
  std::unique_ptr<State> state_;
};

// Claims that pass the route claims check and the ticket clock for `lifetime` from now by the
// wall clock (issued a minute ago, so more than 240 s makes them too long-lived).
api_types::V1RouteClaims test_route_claims(std::chrono::seconds lifetime = std::chrono::minutes(3));

}  // namespace quorvan::testing
