#pragma once

// The driver host: the driver's own code loaded into a modelled kernel and filtering engine,
// its device served as "\\.\QuorvanWfpV1Gen2" under the machine root, and the engine's classify
// door served for programs started with the preload library. Every real process that opens the
// device or asks the door becomes a modelled process with the token its account maps to.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "driver/driver_entry.hpp"
#include "platform/model/classify_channel.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

struct HostSettings {
  DriverSettings driver;
  // The per-service SID each account's processes run with (a service token: LocalSystem in
  // session 0, the SID enabled and restricted); other accounts get their plain user token.
  std::map<std::uint32_t, std::string> service_accounts;
  // Each process of an account not listed above gets the token its own process holds (a
  // service the manager started with its SID carries it as its service group), instead of the
  // plain user token: for a host that serves the services a superuser's manager runs.
  bool tokens_from_processes = false;
  // A file of the host's own for the persistent filtering objects, kept across host restarts;
  // none: they live in the machine-wide engine's store, which every program's management side
  // reads, and the host's whole object set is shown there while it runs.
  std::filesystem::path engine_store;
  // The development driver beside the product's, with its device: only for the development
  // mode's runs, as that driver is no part of the product.
  bool development_device = false;
};

// The token a process of `uid` is given.
platform::kernel::Token host_token(const HostSettings& settings, std::uint32_t uid);

// A connect the engine redirected and authorized: the redirect with its record, and the source
// address the connection leaves from.
struct RedirectedConnect {
  platform::filtering::Redirect redirect;
  platform::filtering::IpAddress source{};
};

// A program's connect through the engine: the connect-redirect layer first, then the
// connect-authorization layer with the destination the redirect gave (`values` names the flow
// and its process; its layer is set here). `redirected`, when given, receives the redirect of a
// connect that was redirected and authorized.
platform::ConnectVerdict connect_verdict(const platform::filtering::FilterEngine& engine,
                                         platform::filtering::ClassifyValues values,
                                         std::uint32_t family,
                                         std::optional<RedirectedConnect>* redirected = nullptr);

// The socket layer under programs started with the preload library: each connect and datagram
// they hand over is classified by the engine as the stack would classify it, with the socket's
// ALE endpoint and, for a UDP socket, one flow per peer, authorized once at the connect layer and
// known to the engine for the replies injected to it; the datagrams the engine lets through to a
// receive path go to the program's socket through the door's injector.
class ProgramSockets {
 public:
  // The process a query comes from as the kernel knows it; none: classified without an image or
  // a token.
  using Identify =
      std::function<std::optional<platform::kernel::ProcessInfo>(std::uint32_t pid, std::uint32_t uid)>;
  // Serves the door under the machine root; the door's Win32 error otherwise.
  static base::Result<std::unique_ptr<ProgramSockets>, std::uint32_t> serve(
      platform::filtering::FilterEngine& engine, Identify identify);
  // Stops the door and the delivery of received datagrams.
  ~ProgramSockets();
  ProgramSockets(const ProgramSockets&) = delete;
  ProgramSockets& operator=(const ProgramSockets&) = delete;

  platform::ConnectVerdict connect(const platform::ConnectQuery& query);
  platform::ConnectVerdict datagram(const platform::DatagramQuery& query) {
    return udp_peers_.datagram(query);
  }
  // An event of the asking process's own TCP socket, classified at its layer (bind: resource
  // assignment, with a new endpoint; listen; accept, with a new endpoint under the asker's
  // listener, its flow established; connect of a bound socket: the connect layers under its
  // endpoint, its flow established; close: closure and release), or the redirect record of a
  // connection redirected to the asker's listener, handed only to the process the redirect names
  // and readable until the socket that accepted the connection is closed (or that process
  // ends), the game's side of that connection established at the first read. An event naming an
  // endpoint of another process, or that the engine blocks, is refused.
  platform::SocketEventAnswer socket_event(const platform::SocketEvent& event) {
    return tcp_events_.socket_event(event);
  }
  // The process ended: its sockets are released at the engine, their flows and endpoints end.
  void exited(std::uint32_t pid);
  // The program closed one UDP or TCP socket (the query's local endpoint): released the same
  // way.
  void closed(const platform::ConnectQuery& query);

 private:
  ProgramSockets(platform::filtering::FilterEngine& engine, Identify identify);
  struct UdpFlow {
    std::uint64_t flow = 0;
    bool held = false;
    // The address the flow's datagrams leave from: the socket's own, or the one the routing
    // gives the peer when the socket is bound to the wildcard.
    platform::filtering::IpAddress local{};
  };
  // A socket's owner as the engine named it when the socket was first seen. Its close and
  // release carry the same application id and user, which the scopes' release filters match
  // on, also once the process has ended and can no longer be asked.
  struct SocketOwner {
    std::vector<std::uint8_t> app_id;
    std::vector<std::vector<std::uint8_t>> sids;
  };
  struct UdpSocket {
    std::uint64_t endpoint = 0;
    platform::ConnectQuery socket;
    SocketOwner owner;
    // (remote address, remote port) -> the flow authorized for that peer
    std::map<std::pair<platform::filtering::IpAddress, std::uint16_t>, UdpFlow> flows;
  };
  // (pid, family, local address, local port)
  using SocketKey = std::tuple<std::uint32_t, std::uint32_t, platform::filtering::IpAddress, std::uint16_t>;
  platform::filtering::ClassifyValues values(const platform::ConnectQuery& query);
  platform::filtering::ClassifyValues values(const platform::ConnectQuery& query,
                                             const SocketOwner& owner);
  SocketOwner owner_of(const platform::ConnectQuery& query);

  struct TcpEndpoint {
    std::uint32_t pid = 0;
    platform::ConnectQuery socket;
    std::vector<std::uint64_t> flows;  // established, ended with the socket
    SocketOwner owner;
  };
  struct RedirectRecord {
    std::uint32_t family = 0;
    platform::filtering::IpAddress listener{};
    std::uint16_t listener_port = 0;
    platform::filtering::IpAddress source{};
    std::uint16_t source_port = 0;
    std::uint32_t target_pid = 0;
    std::vector<std::uint8_t> record;
    // The game's connection as it reached the listener, and its endpoint.
    platform::ConnectQuery game;
    std::uint64_t game_endpoint = 0;
    bool read = false;           // the listener's process read it: the game's side established
    std::uint64_t accepted = 0;  // the accepted socket's endpoint, once the engine heard of it
  };

  // The UDP side: a datagram's flow authorized at the connect layer the first time it goes to
  // a peer, and a socket's flows ended with it.
  class UdpPeers {
   public:
    explicit UdpPeers(ProgramSockets& sockets) : s_(sockets) {}
    platform::ConnectVerdict datagram(const platform::DatagramQuery& query);
    // The socket's flows end and the engine sees its resource released (outside mutex_).
    void release(std::uint32_t pid, const UdpSocket& socket);
    // The socket's flow to the query's peer, authorized at the connect layer the first time: none
    // when the authorization blocks it.
    std::optional<std::pair<std::uint64_t, UdpFlow>> udp_flow(const platform::ConnectQuery& query);

   private:
    ProgramSockets& s_;
  };

  // The TCP side: a socket's own events classified at their layers, and the redirect records a
  // listener's process reads.
  class TcpEvents {
   public:
    explicit TcpEvents(ProgramSockets& sockets) : s_(sockets) {}
    platform::SocketEventAnswer socket_event(const platform::SocketEvent& event);
    void remember_redirect(const platform::ConnectQuery& query, const RedirectedConnect& redirected,
                           std::uint64_t endpoint);
    // A TCP connection's flow established at the engine under `endpoint`.
    void establish(const platform::ConnectQuery& socket, std::uint64_t endpoint);
    // The TCP sockets of `pid` closed at the engine.
    void release_tcp(std::uint32_t pid);
    void close_tcp(std::uint64_t endpoint, const TcpEndpoint& socket);
    // The redirect record is that of the connection the event's socket names, as its listener's
    // process sees it.
    static bool redirected_here(const RedirectRecord& r, const platform::ConnectQuery& q);
    // The endpoint's socket when it is one of `pid`'s own.
    std::optional<TcpEndpoint> owned_endpoint(std::uint64_t endpoint, std::uint32_t pid);
    // A listener's read of a redirected connection's record.
    platform::SocketEventAnswer read_redirect(const platform::ConnectQuery& q);
    // A bind or an accept: a new endpoint, classified at its layer and kept when permitted.
    platform::SocketEventAnswer open_tcp(const platform::SocketEvent& event,
                                         platform::filtering::ClassifyValues v);

   private:
    ProgramSockets& s_;
  };

  platform::filtering::FilterEngine& engine_;
  Identify identify_;
  std::mutex mutex_;  // guards the tables and counters
  std::map<SocketKey, UdpSocket> udp_;
  std::map<std::uint64_t, TcpEndpoint> tcp_;
  std::deque<RedirectRecord> redirects_;  // oldest first, bounded
  std::uint64_t next_endpoint_ = 0x10000;
  std::uint64_t next_flow_ = 0x50000;
  UdpPeers udp_peers_{*this};
  TcpEvents tcp_events_{*this};
  std::unique_ptr<platform::ClassifyServer> door_;
};

class DriverHost {
 public:
  // Loads the driver and starts serving; the failing step's text otherwise.
  static base::Result<std::unique_ptr<DriverHost>> start(HostSettings settings);
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // Serves device opens until the process ends.
  [[noreturn]] void serve();

  struct State;

 private:
  explicit DriverHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::driver
