#include "client_gui/tasks/device_registration.hpp"

#include "api_types/backend/device_registration.hpp"
#include "api_types/backend/sign_in.hpp"
#include "backend_client/async.hpp"
#include "base/hex.hpp"
#include "base/run_blocking.hpp"
#include "client_core/settings/credentials.hpp"
#include "client_core/error_kinds.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;

namespace {

ApiError text_error(std::string text) { return ApiError{{cc::FailureLayer{std::move(text)}}}; }

// On the blocking pool: the device key's public half, its installation key hash and the
// device fingerprint.
base::Result<std::string> build_device_registration_body() {
  auto key = cc::load_device_key();
  if (!key) return base::fail(key.error());
  auto public_key = platform::x25519_public_key(*key);
  platform::secure_wipe(*key);
  if (!public_key) return base::fail(public_key.error());
  api_types::DeviceRegisterRequest request;
  request.public_key = base::base64_encode(*public_key);
  if (auto hash = cc::installation_key_hash()) request.install_key_hash = std::move(*hash);
  request.device_hash = cc::cached_device_fingerprint();
  std::string body;
  api_types::write_device_register_request(request, body);
  return body;
}

// A registration stays good for the sign-in it was made under.
bool is_current(const cc::RegisteredDevice& device, std::uint64_t generation) {
  return device.generation == generation;
}

}  // namespace

asio::awaitable<ApiResult<void>> ensure_device_registration(cc::ClientContext& context) {
  auto refreshing = ensure_fresh_sign_in(context);
  auto fresh = co_await std::move(refreshing);
  if (!fresh) co_return base::fail(std::move(fresh.error()));
  if (!context.access_token) co_return base::fail(text_error("sign in first"));
  const std::uint64_t generation = context.generation;
  const auto noted_at = std::chrono::steady_clock::now();
  if (context.registered_device && is_current(*context.registered_device, generation)) {
    context.registered_device_id = context.registered_device->device_id;
    co_return ApiResult<void>{};
  }

  base::Result<std::string> body = base::fail(std::string("device registration body not built"));
  if (context.blocking_pool) {
    auto job = [] { return build_device_registration_body(); };
    auto building = base::run_blocking(context.blocking_pool, std::move(job));
    auto built = co_await std::move(building);
    if (!built) co_return base::fail(text_error("the device registration body task ended early"));
    body = std::move(*built);
  } else {
    body = build_device_registration_body();
  }
  if (!body) co_return base::fail(text_error(body.error().message));

  auto url = route_rules::join_api_url(context.api_base, "v1/device/register");
  if (!url) co_return base::fail(text_error(url.error().message));
  backend_client::ClientBounds bounds;
  bounds.connect = kDeviceRegistrationConnectLimit;
  bounds.request = kDeviceRegistrationRequestLimit;
  const backend_client::Client client(context.http_client->endpoint(),
                                      context.http_client->wrap(), bounds);
  backend_client::Request request;
  request.method = "POST";
  request.target = url->path;
  request.headers.push_back({"Authorization", "Bearer " + *context.access_token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(*body);
  const backend_client::Limits limits{kDeviceRegistrationRequestLimit,
                                      api_types::kMostDeviceRegistrationReplyBytes};
  auto sending = backend_client::async_exchange(client, std::move(request), limits);
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::fail(ApiError{{cc::ApiUnreachable(sent.error().detail), sent.error()}});
  if (sent->status >= 400 && sent->status <= 599) {
    const std::string where = "https://" + client.endpoint().host + url->path;
    co_return base::fail(ApiError{
        {cc::FailureLayer{cc::HttpStatusError(static_cast<std::uint16_t>(sent->status), where)}}});
  }
  if (sent->overflow != backend_client::Overflow::none) {
    co_return base::fail(text_error(std::string(api_types::kRegisteredDeviceResponseBound)));
  }
  auto device_id = api_types::read_device_registration_reply(sent->body);
  if (!device_id) co_return base::fail(text_error(device_id.error().message));
  context.registered_device = cc::RegisteredDevice{*device_id, generation, noted_at};
  context.registered_device_id = std::move(*device_id);
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<RoutingCredentials>> ensure_gen2_registration(
    SharedContextHandle context) {
  auto locking = context->lock();
  auto lock = co_await std::move(locking);
  auto registering = ensure_device_registration(*lock);
  auto registered = co_await std::move(registering);
  if (!registered) co_return base::fail(std::move(registered.error()));
  // The sign-in's access token is both credentials: the bearer the backend authorizes the
  // account's routing with, and the account's assertion, whose middle piece names the account.
  const auto& token = lock->access_token;
  if (!token) co_return base::fail(text_error("sign in first"));
  co_return RoutingCredentials{*token, *token};
}

}  // namespace quorvan::client_gui
