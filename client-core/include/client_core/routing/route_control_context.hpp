#pragma once

// The shared state of the client's first-generation route control: where the control plane and
// the local route service are, who is signed in, which route requests run in this route
// generation, and the published connection-intent order. Clones share every cell. Signing out,
// signing in and disconnecting reset the route state: the generation advances, request keys are
// freed and tracked tasks are aborted, so no command of an older generation reaches the route
// service.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/routing/route_permits.hpp"
#include "route_rules/busy_gate.hpp"

namespace quorvan::route_rules {
struct NetworkMapStore;
}  // namespace quorvan::route_rules

namespace quorvan::client_core {

class GenerationFloor;

// The signed-in session: kind 0 signed in with an access token, kind 1 a device credential.
struct ApiSession {
  std::uint8_t credential_kind = 0;
  std::array<std::uint8_t, 40> identity{};  // the values that identify the credential
  std::string access_token;
  // The token as the sign-in's routing credential, when a sign-in handed it over: the requests
  // made with it pass the same local credential check as every other routing request.
  std::optional<CredentialId> credential;
};

// A started route request task, as the context tracks it.
class RouteTaskHandle {
 public:
  virtual ~RouteTaskHandle() = default;
  virtual bool finished() const = 0;
  // Asks the task to stop at its next suspension point.
  virtual void abort() = 0;
};

// The process's refused credentials, oldest first, at most 64.
struct RefusedCredential {
  std::array<std::uint8_t, 40> identity{};
  std::array<std::uint8_t, 16> token_digest{};  // SHA-256 of the access token, first 16 bytes
  std::uint64_t sequence = 0;
};
inline constexpr std::size_t kRefusedCredentialLimit = 64;

// Remembers a credential the control plane refused with 401; its token digest.
std::array<std::uint8_t, 16> remember_refused_credential(const ApiSession& session);
std::vector<RefusedCredential> refused_credentials();
// The credential (its identity and token) is in the refused list.
bool is_refused_credential(const ApiSession& session);
inline constexpr std::string_view kCredentialAlreadyRefused = "this V1 credential was already refused";

class RouteControlContext {
 public:
  struct Cells;

  const std::string& api_base_url() const { return api_base_url_; }
  const std::string& local_service_base_url() const { return local_service_base_url_; }
  const std::string& local_api_token() const { return local_api_token_; }
  const std::shared_ptr<const backend_client::Client>& http_client() const { return http_client_; }
  // The local command interface's request time-out, and the two other durations it carries.
  static constexpr auto kShortWait = std::chrono::seconds(5);
  static constexpr auto kWait = std::chrono::seconds(20);
  static constexpr auto kLocalRequestTimeout = std::chrono::seconds(30);

  Cells& cells() const { return *cells_; }

 private:
  friend RouteControlContext new_route_control_context(
      std::string, std::string, std::string, std::shared_ptr<const backend_client::Client>,
      std::shared_ptr<route_rules::NetworkMapStore>);
  std::string api_base_url_;
  std::string local_service_base_url_;
  std::string local_api_token_;
  std::shared_ptr<const backend_client::Client> http_client_;
  std::shared_ptr<Cells> cells_;
};

// The cells every clone shares, each under its own lock.
struct RouteControlContext::Cells {
  mutable std::shared_mutex session_lock;
  std::optional<ApiSession> api_session;

  std::mutex keys_lock;
  std::set<std::string> in_flight_request_keys;

  std::mutex tasks_lock;
  std::vector<std::shared_ptr<RouteTaskHandle>> request_tasks;

  std::atomic<std::uint64_t> route_generation{0};

  // Concurrent exit-group ticket requests and path requests; the third is carried for others.
  RoutePermits exit_group_permits{6};
  RoutePermits path_permits{2};
  RoutePermits third_permits{1};
  // The control plane's busy gate, shared by every control-plane request of the client.
  std::shared_ptr<route_rules::BusyGate> busy_gate = std::make_shared<route_rules::BusyGate>();
  // The sign-in's generation record, shared with the client's other routing requests; none: the
  // local credential check is skipped.
  std::shared_ptr<GenerationFloor> generation_floor;
  // The account's network map; none: path requests measure directly.
  std::shared_ptr<route_rules::NetworkMapStore> network_map_store;

  // What the route workflow keeps between requests; the reset only empties them.
  std::mutex route_record_slot;
  std::optional<std::string> route_record;
  std::mutex route_state_slot;
  std::optional<std::string> route_state;
  std::vector<std::uint8_t> route_state_buffer;
  std::array<std::uint64_t, 3> route_state_counters{};
  std::mutex pending_group_slot;
  std::optional<std::string> pending_group;
  std::mutex task_slot;
  std::shared_ptr<RouteTaskHandle> task;

  // The connection-intent order published last, and its change signal.
  std::mutex intent_lock;
  std::atomic<std::uint64_t> connection_intent_order{0};
  std::mutex signal_lock;
  std::condition_variable intent_signal;
  std::uint64_t intent_version = 0;
};

RouteControlContext new_route_control_context(
    std::string api_base_url, std::string local_service_base_url, std::string local_api_token,
    std::shared_ptr<const backend_client::Client> http_client,
    std::shared_ptr<route_rules::NetworkMapStore> network_map_store = nullptr);
RouteControlContext clone_route_control_context(const RouteControlContext& context);

std::uint64_t current_route_generation(const RouteControlContext& context);
std::optional<ApiSession> snapshot_api_session(const RouteControlContext& context);
// Stores a session of kind 0 with the token, or, without one, resets the route state and clears
// the session.
void set_api_session(const RouteControlContext& context, std::optional<std::string> access_token);
// Stores a session of kind 0 with the token and its routing credential.
void set_api_session(const RouteControlContext& context, std::string access_token,
                     CredentialId credential);
// The single writer of the session: storing none resets the route state first.
void store_api_session(const RouteControlContext& context, std::optional<ApiSession> session);
// Advances the route generation, empties the route cells and the request keys, and aborts every
// tracked task.
void clear_route_client_state(const RouteControlContext& context);
// The request's captured session is still the signed-in one: nobody signed in, or another kind
// of credential, is the session-ended error. A token sign-in must hold the same token. A device
// credential is refused with kCredentialAlreadyRefused once the control plane refused it, and
// ends like a token sign-in when its identity values (compared byte by byte, most significant
// first) are below the current credential's.
base::Status check_request_session(const RouteControlContext& context, const ApiSession& captured);
void track_route_task(const RouteControlContext& context, std::shared_ptr<RouteTaskHandle> task);
// Aborts the tracked request tasks and lets go of their handles, which must not outlive the
// runtime that runs them; the route state is left as it is.
void release_route_tasks(const RouteControlContext& context);
// Takes the next machine-wide connection-intent order and publishes it (0 when it failed),
// waking every waiter; the order or its error.
base::Result<std::uint64_t> publish_connection_intent_order(const RouteControlContext& context);
bool is_current_connection_intent(const RouteControlContext& context, std::uint64_t order);
// Waits until an order newer than `version` is published, at most `timeout`; the version then.
std::uint64_t wait_connection_intent_signal(const RouteControlContext& context,
                                            std::uint64_t version,
                                            std::chrono::milliseconds timeout);

}  // namespace quorvan::client_core
