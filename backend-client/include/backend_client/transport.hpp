#pragma once

// The steps an exchange takes, each a suspension point: connect (resolution included), the TLS
// handshake, each write and each read, and the deadline's wait. The client drives HTTP over
// these alone, so a test can wrap the real transport and fail any one step.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/proxy.hpp"

namespace quorvan::backend_client {

class Transport {
 public:
  using error_code = boost::system::error_code;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Transport() = default;
  virtual boost::asio::awaitable<error_code> connect(const std::string& host,
                                                     std::uint16_t port) = 0;
  // Checks the certificate against the roots and `host` (by address for an IP literal).
  virtual boost::asio::awaitable<error_code> handshake(const std::string& host) = 0;
  virtual boost::asio::awaitable<error_code> write_some(boost::asio::const_buffer data,
                                                        std::size_t& written) = 0;
  virtual boost::asio::awaitable<error_code> read_some(boost::asio::mutable_buffer data,
                                                       std::size_t& read) = 0;
  // Completes at `until`, or early with operation_aborted after cancel_deadline().
  virtual boost::asio::awaitable<error_code> wait_deadline(time_point until) = 0;
  virtual void cancel_deadline() = 0;
  // Ends every pending step with an error.
  virtual void close() = 0;
  // Between two exchanges: true while the connection is open with nothing left to read, so that
  // the next exchange may go over it. A transport that cannot tell is never used twice.
  virtual bool idle_sound() { return false; }
};

// What one client's TLS exchanges share: the TLS context over the client's roots, read once, and
// the last session each host handed out, which the next handshake with that host offers to
// resume, so that a run of requests (a permit for each of a game's connections) does not pay
// for reading the roots and checking the server's certificate chain each time. A resumed
// session is the one a full handshake with that very host, under these roots, verified.
class TlsShare;
struct TlsShareResult {
  std::shared_ptr<TlsShare> share;
  std::string failure;  // why the roots could not be loaded
};
TlsShareResult make_tls_share(const std::string& trusted_roots_pem);

// The real transport: TCP and TLS trusting `trusted_roots_pem` (empty: the system's roots), the
// TCP connection made through a CONNECT tunnel when a proxy is given; the certificate is checked
// against the host the exchange names, never the proxy. Fails with the reason when the roots
// cannot be loaded.
struct TlsTransportResult {
  std::unique_ptr<Transport> transport;
  std::string failure;
};
TlsTransportResult make_tls_transport(const boost::asio::any_io_executor& executor,
                                      const std::string& trusted_roots_pem,
                                      std::optional<Proxy> proxy = std::nullopt);

// The same over a share that earlier exchanges of the client used.
std::unique_ptr<Transport> make_tls_transport(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<TlsShare> share,
                                              std::optional<Proxy> proxy = std::nullopt);

// The plain transport: a TCP connection and nothing on top; its handshake does nothing.
std::unique_ptr<Transport> make_tcp_transport(const boost::asio::any_io_executor& executor);

}  // namespace quorvan::backend_client
