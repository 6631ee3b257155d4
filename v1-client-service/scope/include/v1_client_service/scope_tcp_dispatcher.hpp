#pragma once

// The TCP accept dispatcher of one scope: it awaits the game's diverted connections on the
// listener of the scope's native grant, checks each on the blocking pool, one at a time, and
// hands each to a connection task of its own, at most 128 at once. Refused and paused accepts are scope events;
// the dispatcher ends when the scope may no longer route or on a fatal accept failure, stops the
// scope, and finishes only after its last connection task. Include only in the scope code's
// sources and tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kScopeConnectionLimit = 128;
inline constexpr auto kDispatcherPause = std::chrono::milliseconds(100);

// A connection the listener gave and the checks proved to be the driver's diverted one.
struct AcceptedConnection {
  explicit AcceptedConnection(boost::asio::ip::tcp::socket accepted)
      : socket(std::move(accepted)) {}
  boost::asio::ip::tcp::socket socket;  // the accepted socket, closed unless a task takes it
  api_types::SocketAddress local;
  api_types::SocketAddress peer;
  std::vector<std::uint8_t> candidate;  // the driver's record of the diverted connection
  // Proves the connection unchanged right before it is used, given the socket's endpoints as
  // they are now: the listener still live ("listener closed", "listener changed"), the endpoints
  // the ones it was accepted with ("accepted lifetime changed") and the driver's record, read
  // again, the one read at accept ("candidate changed"). Blocking. None when the listener keeps
  // nothing to prove.
  using Reverify = std::function<base::Status(const api_types::SocketAddress& local,
                                              const api_types::SocketAddress& peer)>;
  Reverify reverify;
};

// A socket's endpoint as the accept checks record it (an IPv6 one with its scope id).
api_types::SocketAddress accepted_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

struct AcceptFailure {
  std::uint32_t windows_error = 0;  // 0 when the failure carries none
  bool refused = false;             // the accepted connection failed the accept checks
  std::string text;
};

// Windows socket errors the dispatcher sorts accept failures by.
inline constexpr std::uint32_t kTooManySockets = 10024;
inline constexpr std::uint32_t kConnectionAborted = 10053;
inline constexpr std::uint32_t kConnectionReset = 10054;
inline constexpr std::uint32_t kNoBufferSpace = 10055;

class ScopeTcpListener {
 public:
  virtual ~ScopeTcpListener() = default;
  // The listener while the grant is live (not released, dispatcher running, generation current,
  // deadline ahead), else the native redemption error.
  virtual base::Status live() = 0;
  // The next connection the listener gives, awaited on the runtime (the caller's executor must
  // be a strand); a cancelled wait takes none.
  virtual boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket, AcceptFailure>>
  next_connection() = 0;
  // Blocking (the driver's record is read): the connection `next_connection` gave, proved to be
  // the driver's diverted one, or why it was closed and refused.
  virtual base::Result<AcceptedConnection, AcceptFailure> check(
      boost::asio::ip::tcp::socket socket) = 0;
};

using ConnectionTask = std::function<boost::asio::awaitable<void>(
    AcceptedConnection, std::shared_ptr<Gen2Scope>, base::Broadcast<std::uint64_t>::Receiver)>;

struct DispatcherInputs {
  std::shared_ptr<Gen2Scope> scope;
  ConnectionTask connection;
  v1_gen2_tcp::BlockingSpawner blocking;
};

// The caller's executor must be a strand.
boost::asio::awaitable<void> tcp_accept_dispatcher(DispatcherInputs inputs);

}  // namespace quorvan::v1_client_service
