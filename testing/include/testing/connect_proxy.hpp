#pragma once

// An HTTP proxy fixture on 127.0.0.1 for tests of tunnelled exchanges: it reads one CONNECT
// request per connection, records the target it names and any Proxy-Authorization it carries,
// then opens the tunnel, refuses it with a status, or never answers, as the test sets. An open
// tunnel always leads to 127.0.0.1 at the target's port, whatever host the target names, so a
// test never reaches another address. Runs on its own thread until destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvan::testing {

class FixtureConnectProxy {
 public:
  enum class Answer : std::uint8_t { tunnel, refuse, never };

  FixtureConnectProxy();
  ~FixtureConnectProxy();
  FixtureConnectProxy(const FixtureConnectProxy&) = delete;
  FixtureConnectProxy& operator=(const FixtureConnectProxy&) = delete;

  // How the next CONNECT requests are answered; `refusal_status` is the status of a refusal.
  void answer(Answer answer, unsigned refusal_status = 403);

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  // The targets of the CONNECT requests read so far ("host:port"), in order.
  std::vector<std::string> targets() const;
  // The Proxy-Authorization values received, one for each request that carried one.
  std::vector<std::string> authorizations() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::testing
