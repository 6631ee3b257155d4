#pragma once

// The one HTTPS client for the product's backend: HTTP/1.1 whose connections stay open between
// requests (a client's next exchange on the same runtime goes over the connection its last one
// left, unless the server closed it; a request that finds a kept connection closed goes again
// once over a new one), certificate checked against the given roots and the host name (a
// client's later connections to a host resume the TLS session of its earlier one), a single
// deadline over the whole exchange,
// a bounded body, no redirect followed (a 3xx reply is handed back as it came), and, where the
// client is made to, a CONNECT tunnel through the environment's HTTP proxy. The same exchange
// speaks plain HTTP to an endpoint that asks for it: the local route service's command interface
// on the loopback address.
// Asio, Beast and OpenSSL stay behind this header; coroutine callers use async.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::backend_client {

// Plain HTTP has no certificate, no handshake and no proxy.
enum class Scheme : std::uint8_t { https, http };

struct Endpoint {
  std::string host;  // an IP literal or a DNS name; the certificate must name it
  std::uint16_t port = 443;
  // PEM roots the backend's certificate must chain to; empty: the system's roots.
  std::string trusted_roots_pem;
  Scheme scheme = Scheme::https;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string target;
  std::vector<Header> headers;  // Host is always set from the endpoint
  std::string body;             // sent with its length when not empty
};

struct Response;

// Takes a body too large to hold as it arrives: the head once the header is in, then each piece
// of the body; either returning false ends the exchange there, with the response as it stands.
// The response's body then stays empty, and what arrived before a failure has been handed over.
struct BodySink {
  std::function<bool(const Response& head)> head;
  std::function<bool(std::string_view piece)> piece;
};

struct Limits {
  std::chrono::nanoseconds deadline{std::chrono::seconds(5)};  // resolution to last body byte
  std::size_t body_limit = 0;                                  // the largest body accepted
  std::optional<BodySink> sink = std::nullopt;                 // with it, body_limit is unused
};

// Why a body was not taken in full.
enum class Overflow : std::uint8_t {
  none,
  declared,  // its Content-Length was over the limit; nothing of it was read
  received,  // more than the limit arrived (chunked or unframed); reading stopped there
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;  // empty when the body overflowed
  Overflow overflow = Overflow::none;

  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where an exchange stopped.
enum class Step : std::uint8_t { trust, connect, handshake, send, receive };

struct Failure {
  Step step = Step::connect;
  bool timed_out = false;  // the deadline ended the step
  std::string detail;      // the underlying reason, never a header or body
};

// The byte stream an exchange runs over (transport.hpp); tests wrap the real one.
class Transport;
using TransportWrap = std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>;

// What every exchange of one client may take, whatever its own limits ask: the connection
// attempt (resolution included), the whole request, and the wait for the answer's next bytes
// (from the request's end to the first, then between two reads). Unset: no bound beyond the
// exchange's own.
struct ClientBounds {
  std::optional<std::chrono::nanoseconds> connect;
  std::optional<std::chrono::nanoseconds> request;
  std::optional<std::chrono::nanoseconds> read = std::nullopt;
};

// Whether exchanges go straight to the endpoint or through the HTTP proxy that the environment
// names for its host (proxy.hpp); read at each exchange. A proxy variable the client cannot use
// fails the exchange at its connect step, before any connection is made.
enum class ProxySource : std::uint8_t { none, environment };

class TlsShare;

class Client {
 public:
  explicit Client(Endpoint endpoint, TransportWrap wrap = {}, ClientBounds bounds = {},
                  ProxySource proxy = ProxySource::none);

  const Endpoint& endpoint() const { return endpoint_; }
  const ClientBounds& bounds() const { return bounds_; }
  ProxySource proxy() const { return proxy_; }
  // Runs one exchange to its end on a runtime of its own; for callers outside a coroutine.
  base::Result<Response, Failure> exchange(const Request& request, const Limits& limits) const;

  // For async.hpp: the transport one exchange runs over (wrapped when a wrap was given).
  const TransportWrap& wrap() const { return wrap_; }
  // For async.hpp: the TLS context and sessions every exchange of this client (and of its
  // copies) shares, made at the first exchange; why the roots cannot be loaded otherwise.
  base::Result<std::shared_ptr<TlsShare>> tls_share() const;
  // For async.hpp: what the connections this client's exchanges leave open are kept under; its
  // copies share it.
  std::shared_ptr<const void> connections_owner() const;

 private:
  struct TlsSlot;
  Endpoint endpoint_;
  TransportWrap wrap_;
  ClientBounds bounds_;
  ProxySource proxy_;
  std::shared_ptr<TlsSlot> tls_;
};

}  // namespace quorvan::backend_client
