#include "v1_gen2_tcp/epb_exit_session.hpp"
#include "api_types/asio_address.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

#include "base/async_wait.hpp"
#include "base/channel.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "base/try.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The exit connection's key exchange groups, quickest first.
constexpr const char* kExitGroups = "X25519:P-256:P-384";

Instant now() { return std::chrono::steady_clock::now(); }

bool guard_usable(SessionCell& cell) {
  std::lock_guard lock(cell.mutex);
  return !cell.state.stopped && now() < cell.state.native_deadline;
}

Instant guard_deadline(SessionCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.state.native_deadline;
}

// The exit's own certificate, DER, hashed; absent when the exit showed none.
std::optional<Digest> first_peer_certificate_digest(RelayTls& stream) {
  X509* peer = SSL_get1_peer_certificate(stream.native_handle());
  if (peer == nullptr) return std::nullopt;
  const int n = i2d_X509(peer, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(std::max(n, 0)));
  auto* out = der.data();
  i2d_X509(peer, &out);
  X509_free(peer);
  return sha256_bytes(der);
}

// Runs the refresh on the blocking pool and waits for it until `bound`.
asio::awaitable<base::Result<Instant>> bounded_refresh(const NativeGuard& guard,
                                                       BlockingSpawner& blocking,
                                                       NativeLeaseRefresh refresh, Instant bound) {
  if (!blocking) co_return base::fail("blocking step cancelled");
  auto refreshing = base::run_blocking(
      blocking, [lease = guard.lease, refresh = std::move(refresh)] {
        return refresh_native_lease(*lease, refresh);
      });
  asio::steady_timer limit(co_await asio::this_coro::executor, bound);
  auto limit_passed = limit.async_wait(asio::use_awaitable);
  auto raced = co_await base::first_of(std::move(refreshing), std::move(limit_passed));
  if (raced.index() == 1) co_return base::fail("deadline has elapsed");
  auto& result = std::get<0>(raced);
  if (!result) co_return base::fail("blocking step cancelled");
  co_return std::move(*result);
}

}  // namespace

NativeLeaseRefresh driver_native_lease_refresh() {
  return [](v1_gen2_control::NativeEndpointLease& lease) -> base::Result<Instant> {
    auto refreshed = v1_gen2_control::refresh_native_endpoint(lease);
    if (!refreshed) return base::fail(refreshed.error().text);
    return *refreshed;
  };
}

base::Result<Instant> refresh_native_lease(NativeLeaseHolder& lease,
                                           const NativeLeaseRefresh& refresh) {
  std::lock_guard lock(lease.mutex);
  auto refreshed = refresh(lease.lease);
  if (!refreshed) lease.lease.closed = true;
  return refreshed;
}

asio::awaitable<base::Result<EpbExitSession>> open_epb_exit_session(
    EpbExitInputs inputs, BlockingSpawner blocking, NativeLeaseRefresh refresh) {
  auto executor = co_await asio::this_coro::executor;
  const auto& ingress = endpoint_socket_address(inputs.permit);
  const auto& address = inputs.ingress_route ? *inputs.ingress_route : ingress;
  const tcp::endpoint target(api_types::to_asio_address(address.ip), address.port);
  error_code ec;
  co_await inputs.socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error_code ignored;
    inputs.socket.close(ignored);
    co_return base::fail("exit connect: " + ec.message());
  }
  // The permit and the receipt are small writes: they must not wait behind Nagle's rule.
  error_code ignored;
  inputs.socket.set_option(tcp::no_delay(true), ignored);
  auto tls = std::make_unique<RelayTls>(std::move(inputs.socket), *inputs.exit_tls);
  auto lifetime = open_endpoint_lifetime(executor, tls->next_layer(), inputs.lifetime_bound);
  QUORVAN_CO_TRY(lifetime);
  if (auto a = attach_socket_lifetime(**lifetime, inputs.socket_watcher); !a) {
    co_return base::fail(a.error());
  }
  if (auto a = attach_native_lifetime(**lifetime, inputs.native_watcher); !a) {
    co_return base::fail(a.error());
  }
  if (inputs.native_guard) {
    const auto& guard = *inputs.native_guard;
    if (!guard_usable(*guard.state)) co_return base::fail("native guard stopped");
    const auto bound = std::min(now() + kNativePrepareBound, guard_deadline(*guard.state));
    auto refreshed = co_await bounded_refresh(guard, blocking, std::move(refresh), bound);
    QUORVAN_CO_TRY(refreshed);
    if (!guard_usable(*guard.state)) co_return base::fail("native guard expired");
  }
  if (SSL_ctrl(tls->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(inputs.exit_tls_name.c_str())) != 1) {
    co_return base::fail("exit TLS server name");
  }
  tls->set_verify_callback(asio::ssl::host_name_verification(inputs.exit_tls_name));
  // The key exchange offered X25519 first: left to the library, the machine's own defaults may
  // put P-384 first, whose key share and exchange cost both ends a millisecond or more of every
  // game connection. A library that lacks one of these keeps its own order.
  (void)SSL_ctrl(tls->native_handle(), SSL_CTRL_SET_GROUPS_LIST, 0,
                 const_cast<char*>(kExitGroups));
  co_await tls->async_handshake(asio::ssl::stream_base::client,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail("exit TLS handshake: " + ec.message());
  const auto pin = first_peer_certificate_digest(*tls);
  if (!pin) co_return base::fail("EPB exit TLS");
  if (*pin != endpoint_binding_digest(inputs.permit)) {
    co_return base::fail("EPB exit pin");
  }
  // Each write completes in full or fails; the stream keeps no buffer of its own to flush.
  co_await asio::async_write(*tls, asio::buffer(kEndpointOpenMessage),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail("exit preamble: " + ec.message());
  co_await asio::async_write(*tls, asio::buffer(inputs.permit.bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail("exit permit: " + ec.message());
  EpbExitSession session;
  co_await asio::async_read(*tls, asio::buffer(session.receipt),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return base::fail("early eof");
  }
  if (ec) co_return base::fail("exit receipt: " + ec.message());
  if (auto bound = check_receipt_binding(session.receipt, inputs.permit); !bound) {
    co_return base::fail(bound.error());
  }
  session.tls = std::move(tls);
  session.lifetime = std::move(lifetime).value();
  co_return session;
}

}  // namespace quorvan::v1_gen2_tcp
