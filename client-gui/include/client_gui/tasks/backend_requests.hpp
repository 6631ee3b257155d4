#pragma once

// Every backend request of the client's tasks: one sending step and one reply check that turn
// transport failures, busy replies and refusals into the client's failures; the sign-in refresh
// (one in flight, no waiting while the old token is good), the account request and the rule
// that a 401 of the current sign-in signs the user out; the handles through which tasks make
// authorised requests to the routing routes; and the sign-in itself. The operations that take
// the context run while its owner holds the context's lock.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/relay_probe.hpp"
#include "api_types/backend/sign_in.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "client_core/settings/client_context.hpp"
#include "client_core/settings/credentials.hpp"
#include "client_core/routing/gen2_worker_failures.hpp"
#include "client_gui/tasks/shared_context.hpp"

namespace quorvan::client_gui {

// A failure with its causes, outermost first.
struct ApiError {
  std::vector<client_core::FailureLayer> chain;
  std::string display() const;
  // The failure itself, past the context texts around it.
  const client_core::FailureLayer* kind() const;
};
template <class T>
using ApiResult = base::Result<T, ApiError>;

// The largest reply body a backend request takes.
inline constexpr std::size_t kApiReplyLimit = 1 << 20;

// The response when the reply passes the check; ApiUnreachable (no URL in its text), RateLimited
// (with the slot's server name), AccessDenied, V1AccessRejected (a 401 to a request not made
// for the account sign-in; a routing credential it names joins the refused ones) or an HTTP
// status error otherwise.
boost::asio::awaitable<ApiResult<backend_client::Response>> send_api_request(
    const backend_client::Client& client, backend_client::Request request,
    backend_client::Limits limits, const client_core::CredentialSlot& slot);
ApiResult<backend_client::Response> check_api_reply(backend_client::Response response,
                                                    const client_core::CredentialSlot& slot,
                                                    std::string_view url);

inline constexpr std::string_view kCredentialAlreadyRefused = "this V1 credential was already refused";

// Keeps a usable token: starts a refresh within a minute of expiry and waits for it only when
// the held token is no longer fresh.
boost::asio::awaitable<ApiResult<void>> ensure_fresh_sign_in(client_core::ClientContext& context);

struct AccountRequest {
  backend_client::Request request;
  std::shared_ptr<const backend_client::Client> client;
  std::uint64_t generation = 0;
  std::shared_ptr<route_rules::BusyGate> gate;
};
boost::asio::awaitable<ApiResult<AccountRequest>> prepare_account_request(
    client_core::ClientContext& context);
boost::asio::awaitable<ApiResult<api_types::AccountResponse>> send_account_request(
    AccountRequest request);
// A 401 of a request made under the current sign-in signs the user out.
template <class T>
ApiResult<T> settle_unauthorized(client_core::ClientContext& context, std::uint64_t generation,
                                 ApiResult<T> outcome);

// The account of the held context: prepared, sent and settled while the caller keeps the lock.
boost::asio::awaitable<ApiResult<api_types::AccountResponse>> fetch_account(
    client_core::ClientContext& context);
// At start-up: the context is held for the whole fetch, the request included.
boost::asio::awaitable<ApiResult<api_types::AccountResponse>> load_account(
    SharedContextHandle context);
// For the views: the context is held to prepare and again to settle, not during the request,
// so a sign-out or another sign-in may come in between (its 401 then signs nobody out).
boost::asio::awaitable<ApiResult<api_types::AccountResponse>> refresh_account(
    SharedContextHandle context);

struct ApiRequestHandle {
  std::string bearer;
  route_rules::ApiUrl routing_base;
  route_rules::ApiUrl account_base;
  std::uint64_t cache_generation = 0;  // the network map store's, when prepared
  std::shared_ptr<route_rules::NetworkMapStore> network_map_cache;
  std::shared_ptr<const backend_client::Client> client;
  std::shared_ptr<route_rules::BusyGate> account_gate;
  std::shared_ptr<route_rules::BusyGate> routing_gate;
  std::shared_ptr<client_core::GenerationFloor> floor;
  std::uint64_t generation = 0;
  // The held access token as a routing credential; the routing requests carry it in their slot.
  client_core::CredentialSlot credential;
};
ApiResult<ApiRequestHandle> prepare_api_request(const client_core::ClientContext& context);
// Before a request is sent: a routing credential refused before gives V1AccessRejected "this V1
// credential was already refused"; one of an ended sign-in, or acquired before the retired mark,
// gives CredentialRetired, as does an account request of an ended sign-in. The slot none passes.
ApiResult<void> check_credential_not_refused(const ApiRequestHandle& handle,
                                             const client_core::CredentialSlot& slot);
// A V1AccessRejected that names a credential raises the retired mark past its acquisition, so
// every request holding it or an earlier one fails before it is sent.
void retire_rejected_credential(const ApiRequestHandle& handle, const ApiError& error);
// One request for a request context: the local credential check, the slot's busy gate, the send
// and the reply check; then a busy reply closes the gate and a rejected credential is retired.
// The body is left unread.
boost::asio::awaitable<ApiResult<backend_client::Response>> send_routing_request(
    const ApiRequestHandle& handle, backend_client::Request request,
    const client_core::CredentialSlot& slot, backend_client::Limits limits);
// The check above for the handle's own routing credential.
ApiResult<void> check_current(const ApiRequestHandle& handle);
// The relay probe catalogue ("v1/physical-relays/probes") for the handle's routing credential,
// sent with the routing request sender above: its errors unchanged, or the reader's as a
// failure of its own.
boost::asio::awaitable<ApiResult<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_physical_relay_probe_catalog(const ApiRequestHandle& handle);
ApiResult<backend_client::Request> build_api_get(const ApiRequestHandle& handle,
                                                 std::string_view path);
ApiResult<backend_client::Request> build_api_post(const ApiRequestHandle& handle,
                                                  std::string_view path);

// Replaces whatever sign-in the context held with a new one and fetches the account.
boost::asio::awaitable<ApiResult<api_types::AccountResponse>> run_sign_in(
    client_core::ClientContext& context, std::string email, std::string password);

bool is_saved_login_expired(const ApiError& error);
// Whether the shell may keep waiting and run the request again rather than show the failure: a
// busy service within the client's schedule, and anything but a refusal or a conflict with the
// earlier route service or its driver.
bool is_retryable_failure(const ApiError& error);

// The device values, computed on the context's blocking pool: the first computation runs the
// device identity's programs, up to 15 s each.
boost::asio::awaitable<client_core::DeviceProof> device_proof_of(
    const client_core::ClientContext& context);
// Computes the device fingerprint once at start-up so that later callers find it cached.
boost::asio::awaitable<void> warm_device_fingerprint(const client_core::ClientContext& context);

// After a request that renews the route client's credential: success hands the route client the
// current sign-in; a refusal makes it forget its credential, and a 401 signs the user out.
ApiResult<void> settle_route_credential_outcome(client_core::ClientContext& context,
                                                ApiResult<void> outcome);

template <class T>
ApiResult<T> settle_unauthorized(client_core::ClientContext& context, std::uint64_t generation,
                                 ApiResult<T> outcome) {
  if (outcome) return outcome;
  const auto* denied = std::get_if<client_core::AccessDenied>(outcome.error().kind());
  if (denied != nullptr && denied->status() == 401 && generation == context.generation) {
    (void)client_core::sign_out(context);
    return base::fail(ApiError{{client_core::SavedLoginExpired{}}});
  }
  return outcome;
}

}  // namespace quorvan::client_gui
