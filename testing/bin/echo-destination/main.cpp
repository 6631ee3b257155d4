// echo-destination: the game's far end for end-to-end runs, on 127.0.0.1 only:
//
//   echo-destination [--http]
//
// It echoes every TCP connection and every UDP datagram back to its sender and writes one line
// per record on standard output: "ready tcp=P udp=U" once both sockets listen, then
//   "tcp peer=127.0.0.1:N pid=O received=B sent=B"   when a connection ends,
//   "udp peer=127.0.0.1:N pid=O bytes=B"             for each datagram,
// where O is the process that owns the peer's socket (0 when none is found). A run decides by
// that owner whether a flow came from a relay's exit or straight from the game. With --http a
// TCP connection is a web client's instead: it reads the request's head and answers it with
// "200 OK" and a short text body, then closes, recording the connection the same way. A request
// for "/slow" is answered with a long page instead: 1 MiB of that text's line, written 16 KiB at
// a time every 50 ms, so that a run can break a flow while it is carrying bytes; the page ends
// early when the client goes away. A request for "/trickle" is answered with a page of 40 lines
// of 8 bytes ("trickle\n"), one every 500 ms, as a game's stream that carries a little at a
// time; one for "/after/N" (N at most 120) is answered with the short page after N seconds of
// silence, as a lobby connection that idles. It stops on SIGTERM or SIGINT.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/network/socket_owners.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace pl = quorvan::platform;

std::uint16_t port_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// One IPv4 owner table, whole.
std::vector<std::uint8_t> owner_table(pl::SocketOwnerTables& tables, bool tcp_table) {
  std::vector<std::uint8_t> buffer(4);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint32_t needed = 0;
    const std::uint32_t code =
        tcp_table
            ? tables.get_extended_tcp_table(buffer, needed, pl::kAfInet,
                                            pl::kTcpTableOwnerPidConnections)
            : tables.get_extended_udp_table(buffer, needed, pl::kAfInet, pl::kUdpTableOwnerPid);
    if (code == 0) return buffer;
    if (code != pl::kErrorInsufficientBuffer) return {};
    buffer.resize(needed + 4096);  // the table may grow between the two reads
  }
  return {};
}

// The process owning the IPv4 socket bound to `peer` (and, for TCP, connected to `self`).
std::uint32_t peer_owner(pl::SocketOwnerTables& tables, bool tcp_socket,
                         const asio::ip::address_v4& peer, std::uint16_t peer_port,
                         std::uint16_t self_port) {
  const auto table = owner_table(tables, tcp_socket);
  if (table.size() < 4) return 0;
  const auto peer_bytes = peer.to_bytes();
  const std::size_t size = tcp_socket ? pl::kTcp4RowSize : pl::kUdp4RowSize;
  const std::uint32_t rows = quorvan::base::load_le<std::uint32_t>(table.data());
  for (std::uint32_t i = 0; i < rows && 4 + (i + 1) * size <= table.size(); ++i) {
    const std::size_t at = 4 + i * size;
    const std::size_t local = tcp_socket ? at + 4 : at;
    const bool wildcard = !tcp_socket && table[local] == 0 && table[local + 1] == 0 &&
                          table[local + 2] == 0 && table[local + 3] == 0;
    if (!wildcard && !std::equal(peer_bytes.begin(), peer_bytes.end(), table.begin() + local)) {
      continue;
    }
    if (port_at(table, local + 4) != peer_port) continue;
    if (tcp_socket && port_at(table, at + 16) != self_port) continue;
    return quorvan::base::load_le<std::uint32_t>(table.data() + at + (tcp_socket ? 20 : 8));
  }
  return 0;
}

class EchoDestination {
 public:
  EchoDestination(asio::io_context& io, bool http)
      : http_(http),
        acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        datagrams_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        tables_(pl::make_socket_owner_tables()) {}

  std::uint16_t tcp_port() const { return acceptor_.local_endpoint().port(); }
  std::uint16_t udp_port() const { return datagrams_.local_endpoint().port(); }

  // Every loop runs on the one thread of `io`; its run returns once they have all ended.
  void start(asio::io_context& io) {
    asio::co_spawn(io, accept_loop(), asio::detached);
    asio::co_spawn(io, datagram_loop(), asio::detached);
  }

  // Closing the sockets ends every loop at its next wait.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    datagrams_.close(ignored);
    for (auto& [id, connection] : connections_) connection->close(ignored);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      const auto id = next_id_++;
      auto connection = std::make_shared<tcp::socket>(std::move(socket));
      connections_[id] = connection;
      asio::co_spawn(acceptor_.get_executor(), echo_connection(id, connection), asio::detached);
    }
  }

  asio::awaitable<void> echo_connection(std::uint64_t id, std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code error;
    const auto peer = socket->remote_endpoint(error);
    const auto self = socket->local_endpoint(error);
    // Looked up while the connection is open, so the peer's socket is still in the table; among
    // the owners of earlier connections first (the relays), so that a run of thousands of
    // connections does not read every process's descriptors for each one.
    const std::uint32_t owner =
        error ? 0
              : pl::tcp4_connection_owner(peer.address().to_v4().to_bytes(), peer.port(),
                                          self.address().to_v4().to_bytes(), self.port(),
                                          recent_owners_);
    remember_owner(owner);
    std::uint64_t received = 0, sent = 0;
    std::vector<std::uint8_t> buffer(16384);
    if (http_) {
      co_await answer_http(*socket, received, sent);
    } else {
      co_await echo_bytes(*socket, buffer, received, sent);
    }
    socket->shutdown(tcp::socket::shutdown_send, error);
    connections_.erase(id);
    std::printf("tcp peer=%s:%u pid=%u received=%llu sent=%llu\n",
                peer.address().to_string().c_str(), static_cast<unsigned>(peer.port()), owner,
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(sent));
    std::fflush(stdout);
  }

  static asio::awaitable<void> echo_bytes(tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                          std::uint64_t& received, std::uint64_t& sent) {
    for (;;) {
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                             asio::as_tuple(asio::use_awaitable));
      if (read_error || n == 0) break;
      received += n;
      auto [write_error, written] = co_await asio::async_write(
          socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (write_error) break;
      sent += written;
    }
  }

  static constexpr std::string_view kLine = "hello from the echo destination\n";

  // One request, its head read up to its blank line (at most 16 KiB), and one reply.
  static asio::awaitable<void> answer_http(tcp::socket& socket, std::uint64_t& received,
                                           std::uint64_t& sent) {
    std::string head;
    constexpr std::size_t kMostHead = 16384;
    char chunk[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMostHead) {
      auto [read_error, n] =
          co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (read_error || n == 0) break;
      head.append(chunk, n);
    }
    received = head.size();
    const bool whole = head.find("\r\n\r\n") != std::string::npos;
    if (whole && head.starts_with("GET /slow ")) {
      co_await answer_slowly(socket, sent);
      co_return;
    }
    if (whole && head.starts_with("GET /trickle ")) {
      co_await answer_trickle(socket, sent);
      co_return;
    }
    if (whole && head.starts_with("GET /after/")) {
      const auto number = head.substr(11, head.find(' ', 11) - 11);
      int seconds = 0;
      for (char c : number) seconds = c >= '0' && c <= '9' ? seconds * 10 + (c - '0') : 1000;
      if (number.empty() || seconds > 120) seconds = 0;
      asio::steady_timer quiet(socket.get_executor(), std::chrono::seconds(seconds));
      co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const std::string body = whole ? std::string(kLine) : "";
    const std::string reply =
        std::string(whole ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n") +
        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply),
                                                             asio::as_tuple(asio::use_awaitable));
    if (!write_error) sent = written;
  }

  // The long page: its head, then its body a chunk at a time with a pause before each, until
  // the whole page is written or a write fails.
  static asio::awaitable<void> answer_slowly(tcp::socket& socket, std::uint64_t& sent) {
    constexpr std::size_t kChunk = 16384;
    constexpr std::size_t kChunks = 64;
    std::string chunk;
    while (chunk.size() < kChunk) chunk += kLine;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(kChunk * kChunks) + "\r\nConnection: close\r\n\r\n";
    auto [head_error, head_written] =
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (head_error) co_return;
    sent = head_written;
    asio::steady_timer pause(socket.get_executor());
    for (std::size_t i = 0; i < kChunks; ++i) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [write_error, written] = co_await asio::async_write(
          socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      sent += written;
      if (write_error) co_return;
    }
  }

  // The trickling page: its head, then one 8-byte line every 500 ms, 40 of them.
  static asio::awaitable<void> answer_trickle(tcp::socket& socket, std::uint64_t& sent) {
    constexpr std::string_view kTrickle = "trickle\n";
    constexpr std::size_t kLines = 40;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(kTrickle.size() * kLines) +
                             "\r\nConnection: close\r\n\r\n";
    auto [head_error, head_written] =
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (head_error) co_return;
    sent = head_written;
    asio::steady_timer pause(socket.get_executor());
    for (std::size_t i = 0; i < kLines; ++i) {
      pause.expires_after(std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [write_error, written] = co_await asio::async_write(
          socket, asio::buffer(kTrickle), asio::as_tuple(asio::use_awaitable));
      sent += written;
      if (write_error) co_return;
    }
  }

  asio::awaitable<void> datagram_loop() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      udp::endpoint peer;
      auto [error, n] = co_await datagrams_.async_receive_from(asio::buffer(buffer), peer,
                                                               asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
        co_return;
      if (error) continue;
      // A sender keeps its socket for its whole exchange: its owner is looked up once.
      auto key = std::pair(peer.address().to_v4().to_uint(), peer.port());
      auto known = owners_.find(key);
      if (known == owners_.end()) {
        known = owners_
                    .emplace(key, peer_owner(*tables_, false, peer.address().to_v4(), peer.port(),
                                             udp_port()))
                    .first;
      }
      std::printf("udp peer=%s:%u pid=%u bytes=%zu\n", peer.address().to_string().c_str(),
                  static_cast<unsigned>(peer.port()), known->second, n);
      std::fflush(stdout);
      auto [send_error, ignored] = co_await datagrams_.async_send_to(
          asio::buffer(buffer.data(), n), peer, asio::as_tuple(asio::use_awaitable));
      (void)send_error;  // a sender that went away loses its echo
    }
  }

  // The last few distinct owners of connections, the latest first.
  void remember_owner(std::uint32_t owner) {
    if (owner == 0) return;
    std::erase(recent_owners_, owner);
    recent_owners_.insert(recent_owners_.begin(), owner);
    if (recent_owners_.size() > kRecentOwners) recent_owners_.pop_back();
  }
  static constexpr std::size_t kRecentOwners = 4;
  std::vector<std::uint32_t> recent_owners_;

  bool http_;
  tcp::acceptor acceptor_;
  udp::socket datagrams_;
  std::unique_ptr<pl::SocketOwnerTables> tables_;
  std::map<std::uint64_t, std::shared_ptr<tcp::socket>> connections_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint32_t> owners_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool http = argc == 2 && std::string_view(argv[1]) == "--http";
  if (argc > 2 || (argc == 2 && !http)) {
    std::fprintf(stderr, "usage: echo-destination [--http]\n");
    return 2;
  }
  asio::io_context io(1);
  EchoDestination destination(io, http);
  asio::signal_set stops(io, SIGTERM, SIGINT);
  destination.start(io);
  std::printf("ready tcp=%u udp=%u\n", static_cast<unsigned>(destination.tcp_port()),
              static_cast<unsigned>(destination.udp_port()));
  std::fflush(stdout);
  stops.async_wait([&](const boost::system::error_code&, int) { destination.stop(); });
  io.run();
  return 0;
}
