#include "testing/fixture_backend.hpp"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

namespace quorvan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FixtureBackend::State {
  TestCertificateAuthority ca{"Quorvan Fixture Backend CA"};
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, FixtureHandler> routes;
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> accepted{0};
  bool tls_enabled = true;

  FixtureResponse answer(const FixtureRequest& request) {
    FixtureHandler handler;
    {
      std::lock_guard lock(mutex);
      std::string path = request.target.substr(0, request.target.find('?'));
      auto at = routes.find({request.method, path});
      if (at != routes.end()) handler = at->second;
    }
    ++served;
    if (!handler) return FixtureResponse{404, {}, "no route", false, std::nullopt, false};
    return handler(request);
  }

  void accept() {
    acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++self->accepted;
      self->serve(std::move(socket));
      self->accept();
    });
  }

  template <class Stream>
  struct Connection {
    Stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    Connection(tcp::socket socket, asio::ssl::context& tls) : stream(std::move(socket), tls) {}
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  };
  using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;
  using PlainConnection = Connection<beast::tcp_stream>;

  template <class C>
  void read_request(const std::shared_ptr<C>& c) {
    State* self = this;
    c->request = {};
    http::async_read(c->stream, c->buffer, c->request,
                     [self, c](beast::error_code read_ec, std::size_t) {
                       if (!read_ec) self->respond(c);
                     });
  }

  void serve(tcp::socket socket) {
    if (!tls_enabled) {
      read_request(std::make_shared<PlainConnection>(std::move(socket)));
      return;
    }
    auto c = std::make_shared<TlsConnection>(std::move(socket), tls);
    State* self = this;
    c->stream.async_handshake(asio::ssl::stream_base::server, [self, c](beast::error_code ec) {
      if (!ec) self->read_request(c);
    });
  }

  static bool resumed(TlsConnection& c) { return SSL_session_reused(c.stream.native_handle()) == 1; }
  static bool resumed(PlainConnection&) { return false; }

  // The reply's end: a TLS close, or the plain connection's sending half shut.
  static void finish(const std::shared_ptr<TlsConnection>& c) {
    c->stream.async_shutdown([c](beast::error_code) {});
  }
  static void finish(const std::shared_ptr<PlainConnection>& c) {
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class C>
  void respond(const std::shared_ptr<C>& c) {
    FixtureRequest request;
    request.method = std::string(c->request.method_string());
    request.target = std::string(c->request.target());
    for (const auto& field : c->request) {
      std::string name(field.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      request.headers[name] = std::string(field.value());
    }
    request.body = c->request.body();
    request.tls_resumed = resumed(*c);
    auto reply = std::make_shared<FixtureResponse>(answer(request));
    if (reply->defer) {
      auto defer = std::move(reply->defer);
      reply->defer = nullptr;
      defer([self = this, c, reply] {
        asio::post(self->io, [self, c, reply] { self->send_after_delay(c, reply); });
      });
      return;
    }
    send_after_delay(c, reply);
  }

  template <class C>
  void send_after_delay(const std::shared_ptr<C>& c,
                        const std::shared_ptr<FixtureResponse>& reply) {
    if (reply->delay.count() <= 0) {
      send(c, std::move(*reply));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, reply->delay);
    timer->async_wait([self = this, c, reply, timer](beast::error_code ec) {
      if (!ec) self->send(c, std::move(*reply));
    });
  }

  template <class C>
  void send(const std::shared_ptr<C>& c, FixtureResponse answer_) {
    if (answer_.close_early) {
      beast::error_code ignored;
      beast::get_lowest_layer(c->stream).socket().close(ignored);
      return;
    }
    if (answer_.cut_body) {
      auto head = std::make_shared<std::string>(
          "HTTP/1.1 " + std::to_string(answer_.status) +
          " X\r\nContent-Length: " + std::to_string(answer_.body.size()) + "\r\n\r\n" +
          answer_.body.substr(0, answer_.body.size() / 2));
      asio::async_write(c->stream, asio::buffer(*head),
                        [c, head](beast::error_code, std::size_t) { finish(c); });
      return;
    }
    if (answer_.stall) {
      auto buffer = std::make_shared<beast::flat_buffer>();
      c->stream.async_read_some(buffer->prepare(1), [c, buffer](beast::error_code, std::size_t) {});
      return;
    }
    if (answer_.declared_length_only) {
      auto res = std::make_shared<http::response<http::empty_body>>(
          static_cast<http::status>(answer_.status), 11);
      for (const auto& [k, v] : answer_.headers) res->set(k, v);
      res->content_length(*answer_.declared_length_only);
      auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
      http::async_write_header(
          c->stream, *serializer, [c, res, serializer](beast::error_code, std::size_t) {
            auto buffer = std::make_shared<beast::flat_buffer>();
            c->stream.async_read_some(buffer->prepare(1),
                                      [c, buffer](beast::error_code, std::size_t) {});
          });
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer_.status), 11);
    for (const auto& [k, v] : answer_.headers) res->set(k, v);
    res->body() = std::move(answer_.body);
    if (answer_.chunked) {
      res->chunked(true);
    } else {
      res->prepare_payload();
    }
    // As a backend does, the connection stays open for the client's next request unless the
    // client or the reply ends it.
    const bool keep = c->request.keep_alive() && !answer_.close_connection;
    res->keep_alive(keep);
    http::async_write(c->stream, *res, [self = this, c, res, keep](beast::error_code ec, std::size_t) {
      if (!ec && keep) {
        self->read_request(c);
      } else {
        finish(c);
      }
    });
  }
};

FixtureBackend::FixtureBackend(FixtureScheme scheme) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.tls_enabled = scheme == FixtureScheme::https;
  auto identity = s.ca.issue("127.0.0.1", {"127.0.0.1"}, {"localhost"});
  s.tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
  s.tls.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  s.thread = std::thread([&s] { s.io.run(); });
}

FixtureBackend::~FixtureBackend() {
  stop();
}

void FixtureBackend::stop() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void FixtureBackend::route(const std::string& method, const std::string& path,
                           FixtureHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{method, path}] = std::move(handler);
}

std::uint16_t FixtureBackend::port() const {
  return state_->port;
}
const std::string& FixtureBackend::host() const {
  return state_->host;
}
const std::string& FixtureBackend::ca_pem() const {
  return state_->ca.certificate_pem();
}
std::uint64_t FixtureBackend::requests_served() const {
  return state_->served.load();
}
std::uint64_t FixtureBackend::connections_accepted() const {
  return state_->accepted.load();
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

}  // namespace quorvan::testing
