#include "client_gui/tasks/session_stop.hpp"

#include "api_types/backend/sign_in.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/service/local_command_client.hpp"
#include "client_core/service/stop_lock.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;

asio::awaitable<ApiResult<void>> stop_route_session(cc::ClientContext& context) {
  if (!context.registered_device_id) co_return ApiResult<void>{};
  const std::string device_id = *context.registered_device_id;
  auto refreshing = ensure_fresh_sign_in(context);
  auto fresh = co_await std::move(refreshing);
  if (!fresh) co_return base::fail(std::move(fresh.error()));
  auto handle = prepare_api_request(context);
  if (!handle) co_return base::fail(std::move(handle.error()));
  auto request = build_api_post(*handle, "v1/session/stop");
  if (!request) co_return base::fail(std::move(request.error()));
  request->headers.push_back({"Content-Type", "application/json"});
  api_types::write_session_stop_request({device_id}, request->body);
  auto sending = send_routing_request(*handle, std::move(*request), handle->credential,
                                      {cc::kClientRequestLimit, kApiReplyLimit});
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return ApiResult<void>{};
}

namespace {

ApiError text_error(std::string_view text) { return ApiError{{cc::FailureLayer{std::string(text)}}}; }

}  // namespace

asio::awaitable<Disconnect> disconnect_in_order(cc::ClientContext& context,
                                                std::optional<std::uint64_t> intent) {
  if (!intent) co_return Disconnect{base::fail(text_error(kIntentOrderingUnavailable)), {}};
  if (!cc::is_current_connection_intent(context.route_client, *intent)) {
    co_return Disconnect{base::fail(text_error(kDisconnectSuperseded)), {}};
  }
  cc::clear_route_client_state(context.route_client);
  // A context made field by field has no lock yet; the first disconnect gives it one.
  if (!context.stop_lock) context.stop_lock = std::make_shared<cc::StopLock>();
  auto locking = context.stop_lock->acquire_within(context.stop_lock_wait);
  auto held = co_await std::move(locking);
  // The stop goes out whether or not the lock came: a hung holder must not keep routing on.
  const api_types::V1ServiceCommand stop{api_types::V1ServiceCommand::StopIntent{*intent}};
  auto sending = cc::send_service_command(context.local_service_base, context.ipc_token, stop);
  auto status = co_await std::move(sending);
  if (!status) co_return Disconnect{base::fail(text_error(status.error().message)), {}};
  if (!held) {
    context.stop_pending->store(true);
    auto stopping = stop_route_session(context);
    auto stopped = co_await std::move(stopping);
    co_return Disconnect{base::fail(ApiError{{cc::StopPending{}}}), std::move(stopped)};
  }
  context.stop_pending->store(false);
  if (!cc::is_current_connection_intent(context.route_client, *intent)) {
    co_return Disconnect{base::fail(text_error(kDisconnectSuperseded)), {}};
  }
  auto stopping = stop_route_session(context);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    ApiError failure = stopped.error();
    co_return Disconnect{base::fail(std::move(failure)), std::move(stopped)};
  }
  co_return Disconnect{cc::summarize_route_status(std::move(status).value()), std::move(stopped)};
}

}  // namespace quorvan::client_gui
