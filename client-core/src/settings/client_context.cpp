#include "client_core/settings/client_context.hpp"

#include <array>
#include <string>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "client_core/settings/credentials.hpp"
#include "client_core/service/ipc_token.hpp"
#include "client_core/service/stop_lock.hpp"
#include "platform/security/system_random.hpp"
#include "route_rules/network_map.hpp"

namespace quorvan::client_core {

namespace {

// The current entry wins; the earlier edition's is the fallback. A store failure of either read
// fails, even when the other was read.
base::Result<std::optional<std::string>> read_current_or_earlier(std::string_view current,
                                                                 std::string_view earlier) {
  QUORVAN_TRY_ASSIGN(auto now, read_credential(current));
  QUORVAN_TRY_ASSIGN(auto before, read_credential(earlier));
  return now ? now : before;
}

base::Result<route_rules::ApiUrl> checked_base(const std::string& text) {
  QUORVAN_TRY_ASSIGN(route_rules::ApiUrl url, route_rules::parse_api_url(text));
  if (url.scheme != "https" && !route_rules::is_loopback_host(url.host)) {
    return base::fail("remote API requires HTTPS");
  }
  return url;
}

std::shared_ptr<const backend_client::Client> client_for(const route_rules::ApiUrl& base,
                                                         const std::string& roots) {
  backend_client::Endpoint endpoint;
  endpoint.host = base.host.starts_with("[") ? base.host.substr(1, base.host.size() - 2) : base.host;
  endpoint.port = base.port;
  endpoint.trusted_roots_pem = roots;
  backend_client::ClientBounds bounds;
  bounds.request = kClientRequestLimit;
  return std::make_shared<const backend_client::Client>(std::move(endpoint),
                                                       backend_client::TransportWrap{}, bounds);
}

}  // namespace

void GenerationFloor::raise_sign_in(std::uint64_t generation) {
  std::uint64_t seen = sign_in_.load();
  while (seen < generation && !sign_in_.compare_exchange_weak(seen, generation)) {
  }
}

std::uint64_t next_credential_acquisition() {
  static std::atomic<std::uint64_t> acquired{0};
  return acquired.fetch_add(1) + 1;
}

void GenerationFloor::raise_retired_mark(std::uint64_t mark) {
  std::uint64_t seen = retired_mark_.load();
  while (seen < mark && !retired_mark_.compare_exchange_weak(seen, mark)) {
  }
}

std::optional<CredentialRefusal> refuse_credential_locally(const GenerationFloor& floor,
                                                           std::uint64_t generation,
                                                           const CredentialSlot& slot) {
  if (const auto* credential = std::get_if<CredentialId>(&slot)) {
    if (credential_was_refused(*credential)) {
      return V1AccessRejected(std::string(kCredentialAlreadyRefused), credential->token,
                              *credential);
    }
    const std::uint64_t current = floor.sign_in();
    if (generation < current || credential->login < current ||
        credential->acquisition < floor.retired_mark()) {
      return CredentialRetired{};
    }
  } else if (std::holds_alternative<AccountSignInSlot>(slot)) {
    if (generation < floor.sign_in()) return CredentialRetired{};
  }
  return std::nullopt;
}

void retire_credential(GenerationFloor& floor, const CredentialId& credential) {
  floor.raise_retired_mark(credential.acquisition + 1);
}

base::Result<ClientContext> new_client_context(const ClientContextConfig& config,
                                               bool isolated_local_service) {
  ClientContext context;
  QUORVAN_TRY_ASSIGN(context.api_base, checked_base(config.api_base));
  QUORVAN_TRY_ASSIGN(context.routing_api_base, checked_base(config.routing_api_base));
  if (isolated_local_service) {
    // A random token and port 0: nothing is ever reached through this base.
    std::array<std::uint8_t, 32> bytes{};
    if (!platform::fill_system_random(bytes)) return base::fail("system random source unavailable");
    context.ipc_token = base::hex_encode(bytes);
    QUORVAN_TRY_ASSIGN(context.local_service_base,
                       route_rules::parse_api_url("http://127.0.0.1:0/"));
  } else {
    QUORVAN_TRY_ASSIGN(context.ipc_token, discover_ipc_token());
    QUORVAN_TRY_ASSIGN(
        context.local_service_base,
        route_rules::parse_api_url("http://127.0.0.1:" + std::to_string(kLocalServicePort) + "/"));
  }
  if (context.ipc_token.size() < 32) {
    return base::fail("IPC token must have at least 32 characters");
  }
  QUORVAN_TRY_ASSIGN(context.refresh_token,
                     read_current_or_earlier(kRefreshEntry, kEarlierRefreshEntry));
  QUORVAN_TRY_ASSIGN(context.device_id,
                     read_current_or_earlier(kDeviceIdEntry, kEarlierDeviceIdEntry));
  context.http_client = client_for(context.api_base, config.trusted_roots_pem);
  context.routing_http_client = client_for(context.routing_api_base, config.trusted_roots_pem);
  context.account_cache = std::make_shared<route_rules::NetworkMapStore>();
  context.stop_lock = std::make_shared<StopLock>();
  context.account_gate = std::make_shared<route_rules::BusyGate>();
  context.generation_floor = std::make_shared<GenerationFloor>();
  context.blocking_pool = config.blocking_pool;
  context.route_client = new_route_control_context(
      route_rules::format_api_url(context.api_base), format_api_url(context.local_service_base),
      context.ipc_token, context.http_client, context.account_cache);
  // The route client's gate is the routing service's, so both keep quiet after a busy reply.
  context.routing_gate = context.route_client.cells().busy_gate;
  context.route_client.cells().generation_floor = context.generation_floor;
  return context;
}

base::Status store_sign_in(ClientContext& context, const api_types::LoginResponse& response) {
  context.access_token = response.token;
  context.refresh_token = response.refresh_token;
  context.credential_acquisition = next_credential_acquisition();
  context.credential_login = context.generation;
  const auto now = std::chrono::steady_clock::now();
  // A lifetime beyond what the clock can hold is taken as ten years.
  const auto lifetime = std::chrono::seconds(
      std::min<std::uint64_t>(response.expires_in, 10ull * 365 * 24 * 3600));
  context.access_expires_at = now + lifetime;
  set_api_session(context.route_client, *context.access_token,
                  CredentialId{token_identity(*context.access_token), context.credential_acquisition,
                               context.credential_login});
  return write_credential(kRefreshEntry, response.refresh_token);
}

std::uint64_t begin_sign_in_generation(ClientContext& context) {
  ++context.generation;
  context.generation_floor->raise_sign_in(context.generation);
  return context.generation;
}

base::Status sign_out(ClientContext& context) {
  begin_sign_in_generation(context);
  if (context.refresh_task) {
    context.refresh_task->cancel();
    context.refresh_task.reset();
  }
  if (context.account_cache) route_rules::clear_account_cache(*context.account_cache);
  context.access_token.reset();
  // Forgetting the route client's credential empties its route state too.
  set_api_session(context.route_client, std::nullopt);
  context.refresh_token.reset();
  context.access_expires_at.reset();
  QUORVAN_TRY(delete_credential(kRefreshEntry));
  return delete_credential(kEarlierRefreshEntry);
}

RoutingRequestTarget routing_request_target(const ClientContext& context) {
  return {context.routing_api_base, context.routing_http_client};
}

RouteControlContext clone_route_client(const ClientContext& context) {
  return clone_route_control_context(context.route_client);
}

base::Result<std::uint64_t> reset_route_client(const RouteControlContext& route_client) {
  auto intent = publish_connection_intent_order(route_client);
  clear_route_client_state(route_client);
  return intent;
}

bool access_token_fresh(const ClientContext& context, std::chrono::steady_clock::time_point now) {
  return context.access_token && context.access_expires_at &&
         *context.access_expires_at > now + std::chrono::seconds(5);
}

}  // namespace quorvan::client_core
