#include "client_gui/session_stop.hpp"

#include "api_types/sign_in.hpp"
#include "client_core/error_kinds.hpp"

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
  if (auto current = check_current(*handle); !current) co_return current;
  if (auto open = check_gate(*handle); !open) co_return open;
  auto request = build_api_post(*handle, "v1/session/stop");
  if (!request) co_return base::fail(std::move(request.error()));
  request->headers.push_back({"Content-Type", "application/json"});
  api_types::write_session_stop_request({device_id}, request->body);
  auto sending = send_api_request(*handle->client, std::move(*request),
                                  {cc::kClientRequestLimit, kApiReplyLimit}, cc::kRoutingService);
  auto sent = co_await std::move(sending);
  if (!sent) {
    if (const auto* busy = std::get_if<cc::RateLimited>(sent.error().kind())) {
      cc::record_busy_reply(*handle->routing_gate, *busy);
    }
    co_return base::fail(std::move(sent.error()));
  }
  co_return ApiResult<void>{};
}

}  // namespace quorvan::client_gui
