#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <system_error>

#include "backend_client/transport.hpp"
#include "stream_transport.hpp"

namespace quorvan::backend_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A CONNECT reply head larger than this is not a proxy's answer.
constexpr std::size_t kTunnelReplyLimit = 8 * 1024;

// Why a tunnel was not opened. A value from 100 to 999 is the status of a refusal.
enum class TunnelFault : int {
  unnameable_target = 1,
  closed_unanswered,
  malformed_reply,
  oversized_reply,
  early_data,
};

// A standard category: Boost's own base class would fail the virtual-destructor warning.
class TunnelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "proxy tunnel"; }
  std::string message(int value) const override {
    if (value >= 100 && value <= 999) {
      return "proxy refused the tunnel with status " + std::to_string(value);
    }
    switch (static_cast<TunnelFault>(value)) {
      case TunnelFault::unnameable_target:
        return "the host cannot be named in a proxy CONNECT request";
      case TunnelFault::closed_unanswered:
        return "proxy closed the connection before answering the CONNECT request";
      case TunnelFault::malformed_reply:
        return "proxy reply to the CONNECT request is not an HTTP status line";
      case TunnelFault::oversized_reply:
        return "proxy reply to the CONNECT request is over 8192 bytes";
      case TunnelFault::early_data:
        return "proxy sent data before the tunnel was used";
    }
    return "proxy tunnel failure";
  }
};

const std::error_category& tunnel_category() {
  static const TunnelCategory category;
  return category;
}

boost::system::error_code tunnel_error(int value) {
  return boost::system::error_code(std::error_code(value, tunnel_category()));
}

boost::system::error_code tunnel_error(TunnelFault fault) {
  return tunnel_error(static_cast<int>(fault));
}

// "host:port" as a CONNECT request names it: an IPv6 literal in brackets.
std::string authority_of(const std::string& host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The status of a reply head "HTTP/1.x NNN ...", or 0 when it is not one.
int reply_status(std::string_view head) {
  constexpr std::string_view prefix = "HTTP/1.";
  if (head.size() < prefix.size() + 5 || head.substr(0, prefix.size()) != prefix) return 0;
  const std::string_view rest = head.substr(prefix.size());
  if (rest[0] < '0' || rest[0] > '9' || rest[1] != ' ') return 0;
  int status = 0;
  for (std::size_t i = 2; i < 5; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    status = status * 10 + (rest[i] - '0');
  }
  if (status < 100 || (rest.size() > 5 && rest[5] != ' ' && rest[5] != '\r')) return 0;
  return status;
}

// Asks the proxy on `socket` for a tunnel to host:port and reads its answer. Nothing past the
// reply head may arrive: the server speaks only after the TLS hello that has not been sent yet.
asio::awaitable<boost::system::error_code> open_tunnel(tcp::socket& socket, const std::string& host,
                                                       std::uint16_t port, const Proxy& proxy) {
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '@') {
      co_return tunnel_error(TunnelFault::unnameable_target);
    }
  }
  const std::string authority = authority_of(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  request += "\r\n";
  boost::system::error_code error;
  co_await asio::async_write(socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, error));
  // The request held the proxy credentials; it is not kept.
  std::fill(request.begin(), request.end(), '\0');
  if (error) co_return error;
  std::string head;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (head.size() >= kTunnelReplyLimit) co_return tunnel_error(TunnelFault::oversized_reply);
    char piece[1024];
    const std::size_t read = co_await socket.async_read_some(
        asio::buffer(piece, std::min(sizeof piece, kTunnelReplyLimit - head.size())),
        asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) co_return tunnel_error(TunnelFault::closed_unanswered);
    if (error) co_return error;
    head.append(piece, read);
    end = head.find("\r\n\r\n");
  }
  const int status = reply_status(head);
  if (status == 0) co_return tunnel_error(TunnelFault::malformed_reply);
  if (status < 200 || status > 299) co_return tunnel_error(status);
  if (end + 4 != head.size()) co_return tunnel_error(TunnelFault::early_data);
  co_return boost::system::error_code{};
}

}  // namespace

class TlsShare {
 public:
  explicit TlsShare(std::unique_ptr<asio::ssl::context> context) : context_(std::move(context)) {}
  ~TlsShare() {
    for (auto& [host, session] : sessions_) SSL_SESSION_free(session);
  }
  TlsShare(const TlsShare&) = delete;
  TlsShare& operator=(const TlsShare&) = delete;

  asio::ssl::context& context() { return *context_; }

  // The session to offer `host`, a reference the caller frees; none when there is none.
  SSL_SESSION* session_for(const std::string& host) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(host);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  // Keeps `session` (a reference handed over) for `host`, in place of the one before it.
  void keep(const std::string& host, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(host, session);
    if (!inserted) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
  }
  // A session the host would not resume is not offered again.
  void forget(const std::string& host) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(host);
    if (it == sessions_.end()) return;
    SSL_SESSION_free(it->second);
    sessions_.erase(it);
  }

 private:
  std::unique_ptr<asio::ssl::context> context_;
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

namespace {

// Held ahead of the stream that is made over it.
struct TlsShareHolder {
  std::shared_ptr<TlsShare> share;
};

class TlsTransport final : private TlsShareHolder,
                           public StreamTransport<asio::ssl::stream<tcp::socket>> {
 public:
  TlsTransport(const asio::any_io_executor& executor, std::shared_ptr<TlsShare> tls,
               std::optional<Proxy> proxy)
      : TlsShareHolder{std::move(tls)},
        StreamTransport(executor, share->context()),
        proxy_(std::move(proxy)) {}

  // The session the server handed out (in TLS 1.3 after the handshake, read with the reply) is
  // kept for the client's next exchange with the host: a copy, as the library marks the
  // connection's own session spent when the connection ends without a TLS close.
  ~TlsTransport() override {
    if (!handshaken_) return;
    SSL_SESSION* session = SSL_get0_session(stream().native_handle());
    if (session == nullptr || SSL_SESSION_is_resumable(session) != 1) return;
    if (SSL_SESSION* copy = SSL_SESSION_dup(session); copy != nullptr) share->keep(host_, copy);
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Through a proxy, the connection is established once the tunnel is open, so the connect
  // bound covers the proxy's answer too.
  asio::awaitable<error_code> connect(const std::string& host, std::uint16_t port) override {
    auto connecting =
        connect_lowest_layer(proxy_ ? proxy_->host : host, proxy_ ? proxy_->port : port);
    const error_code error = co_await std::move(connecting);
    if (error || !proxy_) co_return error;
    co_return co_await open_tunnel(stream().next_layer(), host, port, *proxy_);
  }

  asio::awaitable<error_code> handshake(const std::string& host) override {
    SSL* ssl = stream().native_handle();
    error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (!not_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      // A host name: announce it and require it in the certificate.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str()));
      SSL_set1_host(ssl, host.c_str());
    }
    // The last session of this host, when there is one; the server chooses whether to resume
    // it, and the certificate is checked again whenever it does not.
    if (SSL_SESSION* offered = share->session_for(host); offered != nullptr) {
      SSL_set_session(ssl, offered);
      SSL_SESSION_free(offered);
    }
    error_code error;
    co_await stream().async_handshake(asio::ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      share->forget(host);
      co_return error;
    }
    handshaken_ = true;
    host_ = host;
    co_return error;
  }

  // A record the library holds unread counts as bytes left to read.
  bool idle_sound() override {
    return handshaken_ && SSL_has_pending(stream().native_handle()) == 0 &&
           StreamTransport::idle_sound();
  }

 private:
  std::optional<Proxy> proxy_;
  bool handshaken_ = false;
  std::string host_;
};

}  // namespace

TlsShareResult make_tls_share(const std::string& trusted_roots_pem) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code error;
  if (trusted_roots_pem.empty()) {
    tls->set_default_verify_paths(error);
  } else {
    tls->add_certificate_authority(asio::buffer(trusted_roots_pem), error);
  }
  if (error) return {nullptr, error.message()};
  tls->set_verify_mode(asio::ssl::verify_peer);
  return {std::make_shared<TlsShare>(std::move(tls)), {}};
}

TlsTransportResult make_tls_transport(const asio::any_io_executor& executor,
                                      const std::string& trusted_roots_pem,
                                      std::optional<Proxy> proxy) {
  auto made = make_tls_share(trusted_roots_pem);
  if (!made.share) return {nullptr, std::move(made.failure)};
  return {make_tls_transport(executor, std::move(made.share), std::move(proxy)), {}};
}

std::unique_ptr<Transport> make_tls_transport(const asio::any_io_executor& executor,
                                              std::shared_ptr<TlsShare> share,
                                              std::optional<Proxy> proxy) {
  return std::make_unique<TlsTransport>(executor, std::move(share), std::move(proxy));
}

}  // namespace quorvan::backend_client
