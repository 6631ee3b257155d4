#pragma once

// The dedicated TLS connection a relayed game TCP connection opens to its exit before any game
// byte flows: connected to the permit's ingress, tied to the endpoint's lifetime (and to the
// driver lease behind it, refreshed under a short bound), the exit's certificate pinned to the
// permit, the permit presented and the exit's receipt checked. Include only in the service's
// sources and tests: it carries Asio and TLS types.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "v1_gen2_tcp/endpoint_lifetime.hpp"
#include "v1_gen2_tcp/native_session.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_client_service {

using ExitTls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using ExitInstant = std::chrono::steady_clock::time_point;

// The magic and the four bytes after it, sent as they stand.
inline constexpr std::array<std::uint8_t, 8> kExitPreamble = {'Q', 'V', '2', 'B', 1, 1, 0, 0};
inline constexpr std::chrono::seconds kLeaseRefreshBound{5};

struct NativeGuardState {
  bool stopped = false;
  ExitInstant deadline{};
};

struct NativeGuardCell {
  std::mutex mutex;
  NativeGuardState state;
};

// The driver lease behind an endpoint: the guard's state and the lease record.
struct NativeGuard {
  std::shared_ptr<NativeGuardCell> state;
  std::shared_ptr<v1_gen2_tcp::NativeLeaseHolder> lease;
};

// The driver's lease refresh for one endpoint lease: the new lease deadline, or its error. Runs
// on the blocking pool with the lease record locked.
using NativeLeaseRefresh =
    std::function<base::Result<ExitInstant>(v1_gen2_control::NativeEndpointLease&)>;

// The driver's lease renewal ("ERN1"): the lease's new deadline, or the driver's refusal.
NativeLeaseRefresh driver_native_lease_refresh();

struct EpbExitInputs {
  boost::asio::ip::tcp::socket socket;  // open, not connected
  std::string exit_tls_name;
  v1_gen2_tcp::RelayPermit permit;  // validated
  ExitInstant lifetime_bound{};
  v1_gen2_tcp::StopSignal socket_watcher;
  v1_gen2_tcp::StopSignal native_watcher;
  std::optional<NativeGuard> native_guard;
  std::shared_ptr<boost::asio::ssl::context> exit_tls;
};

struct EpbExitSession {
  std::unique_ptr<ExitTls> tls;
  std::shared_ptr<v1_gen2_tcp::EndpointLifetime> lifetime;
  v1_gen2_tcp::ReceiptBinding receipt{};
};

// The lease record locked, the refresh sent; a failed refresh marks the lease failed.
base::Result<ExitInstant> refresh_native_lease(v1_gen2_tcp::NativeLeaseHolder& lease,
                                               const NativeLeaseRefresh& refresh);

// May be dropped at any wait: whatever it opened closes with it.
boost::asio::awaitable<base::Result<EpbExitSession>> open_epb_exit_session(
    EpbExitInputs inputs, v1_gen2_tcp::BlockingSpawner blocking, NativeLeaseRefresh refresh);

}  // namespace quorvan::v1_client_service
