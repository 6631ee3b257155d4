/*
 * Fetches the approved configuration over HTTPS and hands it to a consumer through a bounded
 * queue. run_configuration_fetch loops: download, send into the ConfigurationChannel, then pause
 * until the next round or until the channel closes. Each download is a chain of asynchronous
 * steps, from resolving the host to reading the body, run on the calling thread by its own
 * io_context; finish or read_body's success handler ends it by setting done. One mutex guards the
 * queue, with one condition variable for senders, receivers and the pause.
 */
#include "v1_data_plane/configuration_download.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace quorvan::v1_data_plane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using base::fail;

// State of one download, captured by reference in the handlers, so it must outlive them. io comes
// first because resolver and stream are built on it and must be destroyed before it.
struct Attempt {
  explicit Attempt(asio::ssl::context& tls) : resolver(io), stream(io, tls) {}
  asio::io_context io;
  tcp::resolver resolver;
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::response_parser<http::string_body> parser;
  std::optional<std::string> failure;
  bool done = false;
};

void finish(Attempt& a, std::string failure) {
  // The first outcome wins: after a timeout, the cancelled read also reports an error, and that
  // must not replace the timeout text.
  if (!a.done) a.failure = std::move(failure);
  a.done = true;
  beast::get_lowest_layer(a.stream).cancel();
}

void read_body(Attempt& a) {
  a.parser.body_limit(kDownloadBound);
  http::async_read(a.stream, a.buffer, a.parser, [&a](beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return finish(a, "configuration download bound");
    if (ec) return finish(a, "configuration download transfer: " + ec.message());
    a.done = true;
  });
}

void read_header(Attempt& a) {
  // The limit is lifted for the header so that an error reply with a large declared body is
  // reported by its status; read_body puts it back.
  a.parser.body_limit(boost::none);
  http::async_read_header(a.stream, a.buffer, a.parser, [&a](beast::error_code ec, std::size_t) {
    if (ec) return finish(a, "configuration download transfer: " + ec.message());
    const unsigned status = a.parser.get().result_int();
    if (status >= 400 && status <= 599) {
      return finish(a, "configuration download status " + std::to_string(status));
    }
    // Refuses a declared oversize before reading on. A chunked reply declares no length and is
    // caught by the limit in read_body.
    if (auto length = a.parser.content_length(); length && *length > kDownloadBound) {
      return finish(a, "configuration download size");
    }
    read_body(a);
  });
}

}  // namespace

base::Result<std::string> download_approved_configuration(const DownloadSettings& settings) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  beast::error_code ec;
  if (settings.trusted_roots_pem.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    tls.add_certificate_authority(asio::buffer(settings.trusted_roots_pem), ec);
  }
  if (ec) return fail("configuration download trust roots: " + ec.message());
  tls.set_verify_mode(asio::ssl::verify_peer);

  Attempt a(tls);
  SSL* ssl = a.stream.native_handle();
  beast::error_code address_ec;
  // Only the error code is wanted: it tells whether the host is an IP literal, which takes
  // certificate matching by address and no server name.
  asio::ip::make_address(settings.host, address_ec);
  if (address_ec) {
    // A host name: announce it and require it in the certificate.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(settings.host.c_str()));
    SSL_set1_host(ssl, settings.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), settings.host.c_str());
  }

  a.request = {http::verb::get, std::string(kApprovedConfigurationPath), 11};
  a.request.set(http::field::host, settings.host);
  a.request.set("x-quorvan-gen2-fleet", "1");

  // One bound for the whole attempt: resolution, connection, handshake, request and body.
  asio::steady_timer deadline(a.io, settings.timeout);
  deadline.async_wait([&a](beast::error_code timer_ec) {
    if (!timer_ec) finish(a, "configuration download timed out");
  });
  beast::get_lowest_layer(a.stream).expires_after(settings.timeout);

  a.resolver.async_resolve(
      settings.host, std::to_string(settings.port),
      [&a](beast::error_code resolve_ec, const tcp::resolver::results_type& results) {
        if (resolve_ec) return finish(a, "configuration download connect: " + resolve_ec.message());
        beast::get_lowest_layer(a.stream).async_connect(results, [&a](beast::error_code connect_ec,
                                                                      const tcp::endpoint&) {
          if (connect_ec) {
            return finish(a, "configuration download connect: " + connect_ec.message());
          }
          a.stream.async_handshake(asio::ssl::stream_base::client, [&a](beast::error_code tls_ec) {
            if (tls_ec) return finish(a, "configuration download TLS: " + tls_ec.message());
            http::async_write(a.stream, a.request, [&a](beast::error_code write_ec, std::size_t) {
              if (write_ec) {
                return finish(a, "configuration download transfer: " + write_ec.message());
              }
              read_header(a);
            });
          });
        });
      });
  while (!a.done && a.io.run_one() > 0) {
  }
  // Handlers still queued refer to a, so cancel the timer, close the socket and run them out
  // before a goes away.
  deadline.cancel();
  beast::get_lowest_layer(a.stream).close();
  a.io.run();
  if (a.failure) return fail(*a.failure);
  if (!a.done) return fail("configuration download transfer ended");
  return a.parser.release().body();
}

bool ConfigurationChannel::send(std::string body) {
  std::unique_lock lock(mutex_);
  // Blocks while the queue is full; a close wakes the sender and its body is dropped.
  changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(body));
  changed_.notify_all();
  return true;
}

std::optional<std::string> ConfigurationChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Bodies queued before the close are still delivered; nullopt means closed and drained.
  if (items_.empty()) return std::nullopt;
  std::string body = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return body;
}

void ConfigurationChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool ConfigurationChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ConfigurationChannel::wait_closed_for(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, pause, [&] { return closed_; });
}

void run_configuration_fetch(const DownloadSettings& settings, ConfigurationChannel& channel) {
  for (;;) {
    auto body = download_approved_configuration(settings);
    // A failed download is dropped and tried again after the pause. A close during a download is
    // noticed once the download returns.
    if (body && !channel.send(std::move(*body))) return;
    if (channel.wait_closed_for(settings.pause)) return;
  }
}

}  // namespace quorvan::v1_data_plane
