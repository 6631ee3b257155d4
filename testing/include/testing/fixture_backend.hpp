#pragma once

// The HTTPS fixture backend for every test of a backend exchange: 127.0.0.1, a certificate from
// a test CA made at start, a port chosen by the system, and routes that each test registers.
// Runs on its own thread until destroyed. Made for plain HTTP, it stands for a local service's
// command interface on the loopback address instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testing/test_ca.hpp"

namespace quorvan::testing {

struct FixtureRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool tls_resumed = false;  // the connection resumed a TLS session of an earlier one
};

// Now, as a backend dates its replies (the `Date` header): the control plane's clock.
std::string http_date();

struct FixtureResponse {
  unsigned status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  // Sent chunked, without a declared length.
  bool chunked = false;
  // Only the header with this content length is sent; the connection then stays open.
  std::optional<std::uint64_t> declared_length_only;
  // Nothing is answered; the connection stays open until the backend stops.
  bool stall = false;
  // The full length is announced, half the body sent, and the connection closed cleanly.
  bool cut_body = false;
  // The connection is dropped right after the request, without a reply or a TLS close.
  bool close_early = false;
  // The reply says "Connection: close" and the backend ends the connection after it; otherwise
  // the connection stays open for the client's next request, as the client asked.
  bool close_connection = false;
  // The reply goes out only this long after the request, on the backend's timer: a slow backend
  // that goes on serving its other connections meanwhile.
  std::chrono::milliseconds delay{0};
  // When set, the reply is held: it is called with the reply's sender, which the fixture calls
  // (from any thread, at most once) when the reply is to go out, `delay` after that call.
  std::function<void(std::function<void()>)> defer = nullptr;
};

// A reply of `status` carrying `body`, nothing else of it set.
inline FixtureResponse fixture_reply(unsigned status, std::string body) {
  FixtureResponse reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

using FixtureHandler = std::function<FixtureResponse(const FixtureRequest&)>;

enum class FixtureScheme { https, http };

class FixtureBackend {
 public:
  explicit FixtureBackend(FixtureScheme scheme = FixtureScheme::https);
  ~FixtureBackend();
  FixtureBackend(const FixtureBackend&) = delete;
  FixtureBackend& operator=(const FixtureBackend&) = delete;

  void route(const std::string& method, const std::string& path, FixtureHandler handler);
  // Stops serving and waits for a handler already running to return: a fixture whose handlers
  // use members declared after the backend calls this before those members go.
  void stop();

  std::uint16_t port() const;
  const std::string& host() const;  // "127.0.0.1"
  // The PEM certificate of the CA that issued the backend's certificate.
  const std::string& ca_pem() const;
  std::uint64_t requests_served() const;
  std::uint64_t connections_accepted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::testing
