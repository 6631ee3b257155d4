#pragma once

// The HTTP server of the local command API: one coroutine per connection on the server's
// strand, the request checks in their fixed order, and a graceful stop that finishes the
// requests in progress and closes idle connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "v1_client_service/local_command_api.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_command_processing.hpp"

namespace quorvan::v1_client_service {

struct LocalCommandRequest {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  std::optional<std::string> token;  // the first X-Zilo-Token, as sent
  std::string body;
  bool body_too_long = false;
  V1CommandPeer peer;
};

struct LocalCommandResponse {
  unsigned status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;
};

// Routing, request checks, token, caller and the command, in that order.
boost::asio::awaitable<LocalCommandResponse> handle_v1_command_request(
    std::shared_ptr<V1ServiceState> state, V1CallerIdentity& identity,
    std::uint16_t server_port, LocalCommandRequest request);

using ServerStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

class LocalCommandServer {
 public:
  LocalCommandServer(ServerStrand strand, boost::asio::ip::tcp::acceptor acceptor,
                     std::shared_ptr<V1ServiceState> state,
                     std::shared_ptr<V1CallerIdentity> identity);

  // Serves until stop(), then waits for every connection to end. A failure of the listener
  // ends it with that failure.
  boost::asio::awaitable<base::Result<void, ServiceError>> serve();
  // Runs on the server's strand.
  void stop();

 private:
  struct Connection;
  boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection);
  void connection_ended(std::uint64_t id);

  ServerStrand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<V1ServiceState> state_;
  std::shared_ptr<V1CallerIdentity> identity_;
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  boost::asio::steady_timer all_ended_;
};

}  // namespace quorvan::v1_client_service
