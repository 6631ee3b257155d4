#pragma once

// The filtering engine's door for programs started with the preload library: it reads each
// connect or datagram query, names the asking process by its socket credentials (never by
// anything the query claims) and answers the verdict its decision function gives. It also hands
// programs' UDP sockets the datagrams injected into their receive path, from its injector.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::platform {

struct ConnectQuery {
  std::uint32_t pid = 0;  // the asking process, from its credentials
  std::uint32_t uid = 0;
  std::uint32_t family = 4;
  std::uint8_t protocol = 6;
  filtering::IpAddress local{};
  std::uint16_t local_port = 0;
  filtering::IpAddress remote{};
  std::uint16_t remote_port = 0;
};

// One datagram of a program's UDP socket: `socket` names the socket (local) and its peer
// (remote) whichever way the datagram goes.
struct DatagramQuery {
  ConnectQuery socket;
  std::uint8_t direction = 0;  // 0 sent by the program, 1 received by it
  std::vector<std::uint8_t> payload;
};

struct ConnectVerdict {
  enum class Kind : std::uint8_t { permit = 0, block = 1, redirect = 2, absorb = 3 } kind =
      Kind::permit;
  filtering::IpAddress address{};
  std::uint16_t port = 0;
  // A UDP verdict: the engine's callouts hold the socket's flow.
  bool held = false;
};

// One event of a TCP socket of the asking process (bind, listen, accept, close), or the query
// for the redirect record of a connection it accepted; `socket.pid` and `socket.uid` name the
// asker from its credentials.
struct SocketEvent {
  ConnectQuery socket;
  std::uint8_t event = 0;  // classify_wire::kEvent*
  std::uint64_t endpoint = 0;
  std::uint64_t parent = 0;
};
struct SocketEventAnswer {
  bool taken = false;
  std::uint64_t endpoint = 0;
  std::vector<std::uint8_t> record;
};

class ClassifyServer {
 public:
  using Decide = std::function<ConnectVerdict(const ConnectQuery&)>;
  using DecideDatagram = std::function<ConnectVerdict(const DatagramQuery&)>;
  // A program closes a UDP socket (`local` names it; no remote).
  using Release = std::function<void(const ConnectQuery&)>;
  using TakeSocketEvent = std::function<SocketEventAnswer(const SocketEvent&)>;
  // The redirect context of an accepted connection, for the asking process (`pid`); a Win32
  // error when there is none for it.
  using LookupRedirect =
      std::function<base::Result<std::vector<std::uint8_t>, std::uint32_t>(const ConnectQuery&)>;
  // Serves the door under the machine root on a thread of its own, each asker's connection on
  // its own (a silent one delays no other query), a connection whose socket event was taken
  // kept for the asker's next events; a Win32 error when the socket cannot be made
  // (ERROR_ALREADY_EXISTS while another server holds it). Without a
  // datagram decision every datagram is permitted; without a release a closed socket is only
  // known to be gone at its process's exit; without a socket event taker every event is
  // refused; without a lookup no connection has a redirect context.
  static base::Result<std::unique_ptr<ClassifyServer>, std::uint32_t> serve(
      Decide decide, DecideDatagram datagram = {}, Release release = {},
      TakeSocketEvent socket_events = {}, LookupRedirect lookup = {});
  // Hands `payload` to the program's UDP socket at `to` (a wildcard address: the loopback one),
  // as a datagram from `from`, through the injector. False when it could not be sent.
  bool deliver(std::uint32_t family, const filtering::IpAddress& to, std::uint16_t to_port,
               const filtering::IpAddress& from, std::uint16_t from_port,
               std::span<const std::uint8_t> payload) const;
  // Stops and joins the server's thread.
  ~ClassifyServer();
  ClassifyServer(const ClassifyServer&) = delete;
  ClassifyServer& operator=(const ClassifyServer&) = delete;

  struct State;
  explicit ClassifyServer(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::platform
