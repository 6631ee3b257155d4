#pragma once

// One game TCP connection carried through an exit relay, from its permit to its end: the opening
// checks (native policy ingress, permit window and identities, the endpoint deadline, both stop
// signals), the exit session to the relay (its pinned certificate, open message and bound receipt),
// then the stream pump with the lease renewal, and the end that shuts every socket down. The
// renewal work's one pass (native renewal, fresh permit, in-band exchange) is here too. Include
// only in the transport's sources, its callers' sources and tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"
#include "v1_gen2_tcp/epb_exit_session.hpp"
#include "v1_gen2_tcp/lease_renewal.hpp"
#include "v1_gen2_tcp/native_session.hpp"
#include "v1_gen2_tcp/relay_credentials.hpp"
#include "v1_gen2_tcp/stream_pump.hpp"

namespace quorvan::v1_gen2_tcp {

struct EndpointOpening {
  boost::asio::ip::tcp::socket game;      // the accepted connection
  boost::asio::ip::tcp::socket prepared;  // the outbound socket, open and not connected
  std::optional<NativeSideOpened> native;
  std::vector<std::uint8_t> permit;
  // Where the caller's route reaches the permit's ingress.
  api_types::SocketAddress relay_target;
  std::string relay_name;  // the name the relay's certificate must carry
  StopSignal socket_stop;
  StopSignal native_stop;
  // Where the driver lease behind `native` is refreshed before the exit session's handshake.
  BlockingSpawner blocking;
};

struct RelayedEndpoint {
  boost::asio::ip::tcp::socket game;
  std::unique_ptr<RelayTls> relay;
  std::shared_ptr<EndpointLifetime> game_lifetime;
  std::shared_ptr<EndpointLifetime> relay_lifetime;
  std::shared_ptr<LeaseRenewal> lease;
  std::optional<NativeSideOpened> native;
  ReceiptBinding receipt{};
  Instant deadline{};
};

boost::asio::awaitable<base::Result<RelayedEndpoint>> open_relayed_endpoint(
    EndpointOpening opening, const RelayCredentials& credentials,
    std::shared_ptr<v1_data_plane::TicketClock> clock);

// Runs the pump to its outcome, then ends the endpoint: the lease stopped, a reset for the game
// on any outcome but completion, both lifetimes ended and the native session stopped; once all
// have ended, every handle of the game's and the relay's sockets is closed, so an owner that
// keeps the endpoint keeps no connection open. `pumped`, when given, hears the outcome as soon
// as the pump has it, before the endpoint is ended: what the ending does (a renewal then finding
// the lease stopped) is known to follow from it.
boost::asio::awaitable<PumpOutcome> carry_relayed_endpoint(
    RelayedEndpoint& endpoint, StopSignal stop,
    std::optional<base::Broadcast<std::uint64_t>::Receiver> status,
    std::function<void(PumpOutcome)> pumped = {});

// The backend's refusal of a permit, with its HTTP status when it answered one.
struct PermitRefusal {
  std::string text;
  std::uint16_t http_status = 0;
};

// The backend's answer to "a permit for this renewed endpoint record".
using PermitSource =
    std::function<boost::asio::awaitable<base::Result<std::vector<std::uint8_t>, PermitRefusal>>(
        const std::array<std::uint8_t, 448>& renewed_record)>;

// Where a renewal failed: reserving and the native renewal, the permit's bound, the permit
// itself, or the commit of the in-band exchange.
enum class RenewalStage : std::uint8_t { prepare, permit_timeout, permit, commit };
struct RenewalFailure {
  RenewalStage stage = RenewalStage::prepare;
  std::string text;
  std::uint16_t http_status = 0;  // for a permit the backend refused with one
  std::array<std::uint8_t, 448> record{};  // the endpoint record the failed step was about
};

inline constexpr std::chrono::seconds kPermitRequestBound{3};
// The OPEN exchange with the relay, at most (and never past the endpoint's deadline).
inline constexpr std::chrono::seconds kOpenExchangeBound{5};

// One renewal: the native renewal on the blocking pool (bounded by 5 s and the native lease),
// the permit (bounded by 3 s), the in-band exchange, and the wait for its commit (bounded by the
// lease deadline at the time it was armed).
boost::asio::awaitable<base::Result<void, RenewalFailure>> renew_endpoint_lease(
    LeaseRenewal& lease, BlockingSpawner blocking, PermitSource permits);

}  // namespace quorvan::v1_gen2_tcp
