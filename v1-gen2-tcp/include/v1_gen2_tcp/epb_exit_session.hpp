#pragma once

// The dedicated TLS connection a relayed game TCP connection opens to its exit before any game
// byte flows: connected to the permit's ingress, tied to the endpoint's lifetime (and to the
// driver lease behind it, refreshed under a short bound), the exit's certificate pinned to the
// permit, the permit presented and the exit's receipt checked. Include only in the transport's
// sources, its callers' sources and tests: it carries Asio and TLS types.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "v1_gen2_tcp/endpoint_lifetime.hpp"
#include "v1_gen2_tcp/native_session.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_gen2_tcp {

using RelayTls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The driver lease behind an endpoint: the session's state (usable while not stopped and before
// its native deadline) and the lease record.
struct NativeGuard {
  std::shared_ptr<SessionCell> state;
  std::shared_ptr<NativeLeaseHolder> lease;
};

// The driver's lease refresh for one endpoint lease: the new lease deadline, or its error. Runs
// on the blocking pool with the lease record locked.
using NativeLeaseRefresh =
    std::function<base::Result<Instant>(v1_gen2_control::NativeEndpointLease&)>;

// The driver's lease refresh ("EGF1"): the lease confirmed as it stands (its record, which the
// permit names, unchanged) and the deadline the driver reports, or its refusal.
NativeLeaseRefresh driver_native_lease_refresh();

struct EpbExitInputs {
  boost::asio::ip::tcp::socket socket;  // open, not connected
  std::string exit_tls_name;
  RelayPermit permit;  // validated
  Instant lifetime_bound{};
  StopSignal socket_watcher;
  StopSignal native_watcher;
  std::optional<NativeGuard> native_guard;
  std::shared_ptr<boost::asio::ssl::context> exit_tls;
  // Where the caller's route reaches the permit's ingress; without it, the ingress itself.
  std::optional<api_types::SocketAddress> ingress_route;
};

struct EpbExitSession {
  std::unique_ptr<RelayTls> tls;
  std::shared_ptr<EndpointLifetime> lifetime;
  ReceiptBinding receipt{};
};

// The lease record locked, the refresh sent; a failed refresh marks the lease failed.
base::Result<Instant> refresh_native_lease(NativeLeaseHolder& lease,
                                           const NativeLeaseRefresh& refresh);

// May be dropped at any wait: whatever it opened closes with it. Nothing is retried.
boost::asio::awaitable<base::Result<EpbExitSession>> open_epb_exit_session(
    EpbExitInputs inputs, BlockingSpawner blocking, NativeLeaseRefresh refresh);

}  // namespace quorvan::v1_gen2_tcp
