#include "testing/connect_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace quorvan::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;

bool starts_with_name(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// Copies one direction until it ends, then ends the other side's sending.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buffer[16 * 1024];
  for (;;) {
    error_code error;
    const std::size_t read = co_await from.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    co_await asio::async_write(to, asio::buffer(buffer, read),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct FixtureConnectProxy::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  Answer answer = Answer::tunnel;
  unsigned refusal_status = 403;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;

  asio::awaitable<void> accept() {
    for (;;) {
      error_code error;
      tcp::socket socket = co_await acceptor.async_accept(
          asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    std::string head;
    error_code error;
    const std::size_t head_size = co_await asio::async_read_until(
        client, asio::dynamic_buffer(head, kHeadLimit), "\r\n\r\n",
        asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const std::string_view request(head.data(), head_size);
    const auto line_end = request.find("\r\n");
    const std::string_view line = request.substr(0, line_end);
    constexpr std::string_view method = "CONNECT ";
    const auto target_end = line.find(' ', method.size());
    if (line.substr(0, method.size()) != method || target_end == std::string_view::npos) {
      co_return;
    }
    const std::string target(line.substr(method.size(), target_end - method.size()));
    Answer how;
    unsigned status;
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
      for (auto at = line_end + 2; at < request.size();) {
        const auto next = request.find("\r\n", at);
        const std::string_view header = request.substr(at, next - at);
        if (starts_with_name(header, "proxy-authorization")) {
          std::string_view value = header.substr(header.find(':') + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          authorizations.emplace_back(value);
        }
        at = next + 2;
      }
      how = answer;
      status = refusal_status;
    }
    if (how == Answer::never) {
      // Holds the connection open, unanswered, until the client gives up on it.
      char byte;
      co_await client.async_read_some(asio::buffer(&byte, 1),
                                      asio::redirect_error(asio::use_awaitable, error));
      co_return;
    }
    if (how == Answer::refuse) {
      const std::string reply =
          "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(reply),
                                 asio::redirect_error(asio::use_awaitable, error));
      co_return;
    }
    unsigned target_port = 0;
    for (const char c : std::string_view(target).substr(target.rfind(':') + 1)) {
      if (c < '0' || c > '9' || target_port > 65535) co_return;
      target_port = target_port * 10 + static_cast<unsigned>(c - '0');
    }
    if (target_port == 0 || target_port > 65535) co_return;
    tcp::socket upstream(io);
    co_await upstream.async_connect({asio::ip::make_address_v4("127.0.0.1"),
                                     static_cast<std::uint16_t>(target_port)},
                                    asio::redirect_error(asio::use_awaitable, error));
    const std::string reply = error ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 200 Connection established\r\n\r\n";
    const bool opened = !error;
    co_await asio::async_write(client, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, error));
    if (!opened || error) co_return;
    // Whatever the client sent after its request head belongs to the tunnel.
    if (head.size() > head_size) {
      co_await asio::async_write(upstream, asio::buffer(head.data() + head_size,
                                                        head.size() - head_size),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
    }
    co_await (pump(client, upstream) && pump(upstream, client));
  }
};

FixtureConnectProxy::FixtureConnectProxy() : state_(std::make_unique<State>()) {
  State& s = *state_;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

FixtureConnectProxy::~FixtureConnectProxy() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void FixtureConnectProxy::answer(Answer answer, unsigned refusal_status) {
  std::lock_guard lock(state_->mutex);
  state_->answer = answer;
  state_->refusal_status = refusal_status;
}

std::uint16_t FixtureConnectProxy::port() const {
  return state_->port;
}

std::string FixtureConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<std::string> FixtureConnectProxy::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::vector<std::string> FixtureConnectProxy::authorizations() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorizations;
}

}  // namespace quorvan::testing
