#pragma once

// The client's one context for talking to the backend and the route service for the signed-in
// user: the API bases and their HTTPS clients, the local route service's base and token, the
// route client, the tokens and their expiry, the device id, the two service gates and the
// sign-in generation with its shared floor. The application keeps exactly one, behind its own
// asynchronous lock; the operations here assume that lock is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api_types/backend/sign_in.hpp"
#include "backend_client/backend_client.hpp"
#include "base/blocking_spawner.hpp"
#include "base/result.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/routing/route_control_context.hpp"
#include "route_rules/api_url.hpp"
#include "route_rules/busy_gate.hpp"

namespace quorvan::client_core {

class StopLock;

// The lowest sign-in generation whose work is still honoured, and the retired mark: the lowest
// routing credential acquisition still accepted. Both only ever rise; the record is shared by
// every request context made from one client context.
class GenerationFloor {
 public:
  std::uint64_t sign_in() const { return sign_in_.load(); }
  // Stores the larger of the stored value and `generation`.
  void raise_sign_in(std::uint64_t generation);

  std::uint64_t retired_mark() const { return retired_mark_.load(); }
  // Stores the larger of the stored mark and `mark`.
  void raise_retired_mark(std::uint64_t mark);

 private:
  std::atomic<std::uint64_t> sign_in_{0};
  std::atomic<std::uint64_t> retired_mark_{0};
};

// The local check every routing request passes before it is sent, whichever task sends it: a
// routing credential refused before is V1AccessRejected "this V1 credential was already
// refused"; one of an ended sign-in (its login or `generation`, the sign-in the request was
// prepared under, below the current one) or acquired before the retired mark is
// CredentialRetired, as is an account request of an ended sign-in. Nothing when it may go.
using CredentialRefusal = std::variant<V1AccessRejected, CredentialRetired>;
std::optional<CredentialRefusal> refuse_credential_locally(const GenerationFloor& floor,
                                                           std::uint64_t generation,
                                                           const CredentialSlot& slot);
// After the backend rejected a routing credential: the retired mark rises past it, so no request
// holding it or an earlier one is sent again and the sign-in renews its token.
void retire_credential(GenerationFloor& floor, const CredentialId& credential);

// The running number of the next routing credential acquired, counted across the process so
// that no two credentials share one.
std::uint64_t next_credential_acquisition();

// The refresh request in flight, as the context holds it; whoever awaits it owns its result.
class PendingRefresh {
 public:
  virtual ~PendingRefresh() = default;
  // Ends the request; its result is never applied.
  virtual void cancel() = 0;
};

// Where the product's API is. The shell passes the product's bases; tests pass a loopback
// fixture and its roots.
struct ClientContextConfig {
  std::string api_base;
  std::string routing_api_base;
  std::string trusted_roots_pem;  // empty: the system's roots
  // The runtime's pool for blocking calls: the device identity's programs run there. Without
  // one they run on the calling task.
  base::BlockingSpawner blocking_pool;
};

inline constexpr auto kClientRequestLimit = std::chrono::seconds(45);
inline constexpr auto kAccountRequestLimit = std::chrono::seconds(10);
inline constexpr std::uint16_t kLocalServicePort = 47661;

// The last registration of this PC as a device of the account, with the sign-in generation that
// was current when it was made.
struct RegisteredDevice {
  std::string device_id;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point registered_at;
};

struct ClientContext {
  route_rules::ApiUrl routing_api_base;
  route_rules::ApiUrl api_base;
  route_rules::ApiUrl local_service_base;
  std::string ipc_token;
  RouteControlContext route_client;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> device_id;
  std::optional<std::chrono::steady_clock::time_point> access_expires_at;
  // The backend client is bound to one host; the routing base has its own.
  std::shared_ptr<const backend_client::Client> http_client;
  std::shared_ptr<const backend_client::Client> routing_http_client;
  // The network map of the current sign-in; emptied at every sign-in and sign-out.
  std::shared_ptr<route_rules::NetworkMapStore> account_cache;
  std::shared_ptr<route_rules::BusyGate> account_gate;
  std::shared_ptr<route_rules::BusyGate> routing_gate;
  std::shared_ptr<GenerationFloor> generation_floor;
  std::uint64_t generation = 0;
  // The held access token as a routing credential: its acquisition number and the generation it
  // was acquired under, set each time a sign-in or refresh stores a token.
  std::uint64_t credential_acquisition = 0;
  std::uint64_t credential_login = 0;
  std::shared_ptr<PendingRefresh> refresh_task;
  base::BlockingSpawner blocking_pool;
  // Both empty until the first registration; a failed registration leaves them as they were.
  std::optional<RegisteredDevice> registered_device;
  std::optional<std::string> registered_device_id;
  // Held by a disconnect for its stop and the session stop; a disconnect waits for it at most
  // `stop_lock_wait`. The mark is set while a stop sent without the lock is outstanding.
  std::shared_ptr<StopLock> stop_lock;
  std::chrono::milliseconds stop_lock_wait = std::chrono::seconds(3);
  std::shared_ptr<std::atomic<bool>> stop_pending = std::make_shared<std::atomic<bool>>(false);
};

// An isolated context has a fresh random token and a base on port 0 that reaches nothing;
// otherwise the base is the local route service's port on 127.0.0.1 and the token the one the
// service reads (discover_ipc_token). Fails with "remote API requires HTTPS", the token
// discovery's error, "IPC token must have at least 32 characters", a URL error or a credential
// store error; nothing is written.
base::Result<ClientContext> new_client_context(const ClientContextConfig& config,
                                               bool isolated_local_service);

// Holds the new tokens and saves the refresh token; a store error leaves them held.
base::Status store_sign_in(ClientContext& context, const api_types::LoginResponse& response);
// Ends the sign-in in memory first, then deletes the saved entries.
base::Status sign_out(ClientContext& context);
std::uint64_t begin_sign_in_generation(ClientContext& context);
// What a task needs to build requests to the routing routes without holding the context's lock.
struct RoutingRequestTarget {
  route_rules::ApiUrl routing_api_base;
  std::shared_ptr<const backend_client::Client> http_client;
};
RoutingRequestTarget routing_request_target(const ClientContext& context);
// A handle of the context's route client for the shell's views; it shares every cell.
RouteControlContext clone_route_client(const ClientContext& context);
// Supersedes the route client's work: a new connection-intent order is taken, then its route
// state is emptied. The intent step's result (the emptying cannot fail).
base::Result<std::uint64_t> reset_route_client(const RouteControlContext& route_client);

// A token is held whose known expiry lies more than 5 s ahead.
bool access_token_fresh(const ClientContext& context,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quorvan::client_core
