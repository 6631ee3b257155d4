#pragma once

// The publication of one game application's native scope for one account session: the start
// reserved with the controller, the session's proof and binding checked, the family's siblings
// compared, the application admitted at the driver (or a sibling's admission reused), the scope
// built, enrolled and recorded, and its listener published at the driver by the scope's own
// lifecycle task, whose answer ends the publication. Include only in the scope code's sources
// and tests.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/task_set.hpp"
#include "driver/native_records.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_direct.hpp"
#include "v1_client_service/scope_lifecycle.hpp"
#include "v1_client_service/scope_publication_records.hpp"
#include "v1_client_service/scope_tcp_dispatcher.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kPublicationHistoryCapacity = 64;

// The loopback listener of a scope: bound on the family's loopback address with a port the
// system picked, and named to the driver by the filtering engine's endpoint of its socket.
struct ScopeListenerBinding {
  api_types::SocketAddress address;
  std::uint64_t endpoint = 0;
  driver::Id16 nonce{};
  std::shared_ptr<ScopeTcpListener> listener;
};
// Blocking. `address` is "127.0.0.1:0" or "[::1]:0".
using ScopeListenerOpener = std::function<base::Result<ScopeListenerBinding, ServiceError>(
    const api_types::SocketAddress&)>;

// The driver's record of an accepted connection it diverted, or why it cannot be had.
using RedirectRecordReader = std::function<base::Result<std::vector<std::uint8_t>>(
    const api_types::SocketAddress& local, const api_types::SocketAddress& peer)>;

// The opener of the running service: binds the scope's listener on `address` with a port the
// system picks and tells the filtering engine of its bind and listen, which names the
// listener's endpoint; the nonce is fresh. When the listener goes, its close is told to the
// engine. Its connections carry the records `engine_redirect_records` reads. Fails with "scope
// listener endpoint not known to the filtering engine: " and the reason.
ScopeListenerOpener engine_scope_listener_opener(boost::asio::any_io_executor executor);

// A scope listener is a listening socket on the family's loopback address (127.x.x.x, or ::1
// without a scope) with a port: "loopback listener required", "not listening" otherwise.
base::Status verify_loopback_listener(boost::asio::ip::tcp::acceptor& acceptor);

// The driver's record of a connection it redirected to one of this process's listeners, as the
// filtering engine keeps it while the accepted socket lives: "redirected connection checks
// unavailable: driver redirect records not readable" without an engine, "connection not redirected
// by the driver" when the engine holds no record of it for this process.
RedirectRecordReader engine_redirect_records();

// A listener over `acceptor`, which the filtering engine names by `endpoint`: it is live while
// open ("listener closed") and bound where it was when made ("listener changed"). Each accepted
// connection carries the driver's record read by `records`;
// one that is not a loopback connection to the listener itself ("listener/accepted endpoints"),
// whose record cannot be read, is not 256 bytes ("candidate context length"), is not a sound
// candidate ("candidate context") or names another listener ("candidate listener mismatch") is
// closed and refused. When the listener itself failed meanwhile, its failure is returned instead.
// An accepted connection's re-verification reads its record again through `records`.
std::shared_ptr<ScopeTcpListener> loopback_scope_listener(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::uint64_t endpoint,
    RedirectRecordReader records);

// The lifecycle tasks of the published scopes, each of which ends once its scope retired; they
// outlive the publications that started them. Safe from any thread.
class ScopeLifecycles {
 public:
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> lifecycle);
  std::size_t running();

 private:
  // Owns the set: every spawn and count is a job there.
  ScopeLane lane_;
  std::optional<base::TaskSet<bool>> tasks_;
};

// What every publication of the service shares.
struct ScopePublisher {
  // Its table holds the admissions.
  std::shared_ptr<Gen2Controller> controller;
  std::shared_ptr<v1_gen2_control::NativeDevice> device;
  std::shared_ptr<NativeAdmissionSelect> admission;
  ScopeListenerOpener open_listener;
  v1_gen2_tcp::BlockingSpawner blocking;
  // What the published scopes ask of their account sessions.
  std::shared_ptr<HostPort> host;
  // The lifecycle's stop path steps; those not given run at the driver.
  RetirementSteps retirement;

  ScopeLifecycles lifecycles;
  // The last scope identity handed out.
  std::atomic<std::uint64_t> identities{0};
  // Owns `history`: it is read and written only in its jobs.
  ScopeLane history_lane;
  std::deque<std::pair<ApplicationDigest, std::shared_ptr<Gen2Scope>>> history;
};

// The published scope runs under the verified selection: its record (the admission's selection
// number as its generation, the application digest, the issued-installation binding the
// admission was bound with), the plan's selection authority and the fenced executable as its
// verified executable. Each failure carries its failure step: "application family scope count"
// (start_conflict), the start reservation's refusals (start_conflict), the session's proof
// (account_session), its binding (admission_binding), "sibling configuration authority differs"
// (sibling_authority), the admission's, "scope identity exhausted" and the enrollment's
// (scope_registration), the listener publication's, "native application publication refused"
// (not_ready_or_cancelled), and "game executable changed while fenced" (file_validation) in place
// of any failure once the scope's fence broke. The reserved start is released on every way out. The
// executor must be a strand.
boost::asio::awaitable<base::Result<PublishedScope, ServiceError>> publish_native_application(
    std::shared_ptr<ScopePublisher> publisher, ApplicationPublication request);

// The family kind byte of an address family: 4 for IPv4 (0), 6 for IPv6 (1).
std::uint8_t scope_family_kind(std::uint8_t address_family);

}  // namespace quorvan::v1_client_service
