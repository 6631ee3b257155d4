#include "local_command_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <iostream>

#include "api_types/status/command_api.hpp"
#include "api_types/status/service_status.hpp"
#include "base/async_wait.hpp"
#include "platform/io_error.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCommandPath = "/v1/command";
// What a closing connection reads and drops after its last answer, at most.
constexpr std::size_t kMostDrainedBytes = 2 * api_types::kCommandBodyLimit;

LocalCommandResponse empty_response(unsigned status) {
  return {status, {}, {}};
}

bool routed(const LocalCommandRequest& request) {
  return request.target.substr(0, request.target.find('?')) == kCommandPath;
}

ServiceError system_failure(const boost::system::error_code& error) {
  return ServiceError::of(platform::IoError::from_errno(error.value()));
}

}  // namespace

asio::awaitable<LocalCommandResponse> handle_v1_command_request(
    std::shared_ptr<V1ServiceState> state, V1CallerIdentity& identity, std::uint16_t server_port,
    LocalCommandRequest request) {
  if (!routed(request)) co_return empty_response(404);
  if (request.method != "POST") co_return empty_response(405);
  base::Result<api_types::V1ServiceCommand, api_types::CommandAnswer> decoded =
      base::fail(api_types::answer_command_refusal(api_types::CommandRefusal::body_too_long));
  if (!request.body_too_long || !request.content_type ||
      !api_types::is_json_content_type(*request.content_type)) {
    decoded = api_types::decode_command_request(request.content_type, request.body);
  }
  if (!decoded.ok()) {
    co_return LocalCommandResponse{decoded.error().status, "text/plain; charset=utf-8",
                                   decoded.error().body};
  }
  if (!check_v1_command_token(request.token, state->token)) co_return empty_response(401);
  if (!check_v1_command_caller(decoded.value(), request.peer, server_port, identity)) {
    std::cerr << kUntrustedCaller << '\n';
    co_return empty_response(403);
  }
  auto outcome = co_await process_v1_command(state, std::move(decoded.value()));
  if (auto* code = std::get_if<unsigned>(&outcome)) co_return empty_response(*code);
  co_return LocalCommandResponse{
      200, "application/json",
      api_types::write_v1_service_status_json(std::get<api_types::V1ServiceStatus>(outcome))};
}

struct LocalCommandServer::Connection {
  explicit Connection(tcp::socket s, std::uint64_t i) : socket(std::move(s)), id(i) {}
  tcp::socket socket;
  std::uint64_t id;
  bool idle = true;  // waiting for the next request's header
};

LocalCommandServer::LocalCommandServer(ServerStrand strand, tcp::acceptor acceptor,
                                       std::shared_ptr<V1ServiceState> state,
                                       std::shared_ptr<V1CallerIdentity> identity)
    : strand_(strand),
      acceptor_(std::move(acceptor)),
      state_(std::move(state)),
      identity_(std::move(identity)),
      all_ended_(strand, base::kNoDeadline) {}

asio::awaitable<base::Result<void, ServiceError>> LocalCommandServer::serve() {
  boost::system::error_code ignored;
  port_ = acceptor_.local_endpoint(ignored).port();
  std::optional<ServiceError> failure;
  while (!stopping_) {
    auto [error, socket] = co_await acceptor_.async_accept(strand_, kTuple);
    if (stopping_) break;
    if (error) {
      failure = system_failure(error);
      break;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), next_id_++);
    connections_.emplace(connection->id, connection);
    asio::co_spawn(strand_, serve_connection(connection), [](std::exception_ptr) {});
  }
  if (!connections_.empty()) co_await all_ended_.async_wait(kTuple);
  if (failure) co_return base::fail(*failure);
  co_return base::Result<void, ServiceError>{};
}

void LocalCommandServer::stop() {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, connection] : connections_) {
    if (connection->idle) connection->socket.close(ignored);
  }
}

void LocalCommandServer::connection_ended(std::uint64_t id) {
  connections_.erase(id);
  if (stopping_ && connections_.empty()) all_ended_.cancel();
}

asio::awaitable<void> LocalCommandServer::serve_connection(std::shared_ptr<Connection> connection) {
  auto& socket = connection->socket;
  boost::beast::flat_buffer buffer;
  boost::system::error_code ignored;
  while (!stopping_) {
    connection->idle = true;
    http::request_parser<http::string_body> parser;
    parser.body_limit(api_types::kCommandBodyLimit);
    auto [header_error, header_bytes] = co_await http::async_read_header(socket, buffer, parser,
                                                                         kTuple);
    // A declared length over the limit is refused as soon as the header is in.
    bool declared_too_long = header_error == http::error::body_limit;
    if (header_error && !declared_too_long) break;
    connection->idle = false;
    const auto& header = parser.get();
    LocalCommandRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    if (auto type = header.find(http::field::content_type); type != header.end()) {
      request.content_type = std::string(type->value());
    }
    if (auto token = header.find(kTokenHeader); token != header.end()) {
      request.token = std::string(token->value());
    }
    auto peer = socket.remote_endpoint(ignored);
    if (peer.address().is_v4()) request.peer.ipv4 = peer.address().to_v4().to_bytes();
    request.peer.port = peer.port();
    bool keep_alive = header.keep_alive();

    // The body is read only when the request can get as far as its decoding; otherwise the
    // connection closes after the answer, with the body unread.
    bool wants_body = routed(request) && request.method == "POST" && request.content_type &&
                      api_types::is_json_content_type(*request.content_type);
    if (declared_too_long) {
      request.body_too_long = true;
      keep_alive = false;
    } else if (wants_body) {
      if (auto expect = header.find(http::field::expect);
          expect != header.end() && boost::beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
      }
      auto [body_error, body_bytes] = co_await http::async_read(socket, buffer, parser, kTuple);
      if (body_error == http::error::body_limit) {
        request.body_too_long = true;
        keep_alive = false;
      } else if (body_error) {
        break;
      } else {
        request.body = std::move(parser.get().body());
      }
    } else if (!parser.is_done()) {
      keep_alive = false;
    }

    auto answer = co_await handle_v1_command_request(state_, *identity_, port_, std::move(request));
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive && !stopping_);
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(socket, response, kTuple);
    if (write_error) break;
    if (!response.keep_alive()) {
      // Closing with unread bytes would reset the connection and could destroy the answer
      // before the client reads it: end our side, then drain what the client still sends
      // until it closes (a stop of the server closes the connection as an idle one).
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      connection->idle = true;
      std::array<char, 4096> sink;
      std::size_t drained = 0;
      while (!stopping_ && drained < kMostDrainedBytes) {
        auto [drain_error, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (drain_error) break;
        drained += n;
      }
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  connection_ended(connection->id);
}

}  // namespace quorvan::v1_client_service
