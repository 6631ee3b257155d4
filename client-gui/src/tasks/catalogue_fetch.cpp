#include "client_gui/tasks/catalogue_fetch.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "client_core/games/game_catalog_cache.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;
using api_types::GameCatalogResponse;

namespace {

// An entity tag is sent back only as received, so only a header of visible ASCII and tabs is
// kept; any other catalogue is cached without one.
std::optional<std::string> usable_etag(const backend_client::Response& response) {
  const auto value = response.header("ETag");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

// Whether the failure is one the cached catalogue stands in for: no reply, a busy service, or a
// failure on the service's side.
bool cache_may_answer(const ApiError& error) {
  const auto* kind = error.kind();
  if (kind == nullptr) return false;
  if (std::holds_alternative<cc::ApiUnreachable>(*kind)) return true;
  if (std::holds_alternative<cc::RateLimited>(*kind)) return true;
  const auto* status = std::get_if<cc::HttpStatusError>(kind);
  return status != nullptr && status->status() >= 500 && status->status() <= 599;
}

ApiError text_failure(std::string text) { return ApiError{{cc::FailureLayer{std::move(text)}}}; }

}  // namespace

asio::awaitable<ApiResult<GameCatalogResponse>> fetch_game_catalogue(ApiRequestHandle handle) {
  std::optional<cc::CachedGameCatalog> cached = cc::load_cached_game_catalog();
  auto cached_or = [&cached](ApiError error) -> ApiResult<GameCatalogResponse> {
    if (cached) return std::move(cached->catalogue);
    return base::fail(std::move(error));
  };

  auto request = build_api_get(handle, "v1/games");
  if (!request) co_return base::fail(std::move(request.error()));
  if (cached && cached->etag) request->headers.push_back({"If-None-Match", *cached->etag});

  // A closed routing gate, like a busy reply, leaves the cached catalogue to answer.
  auto sent = co_await send_routing_request(handle, std::move(*request), handle.credential,
                                            {cc::kClientRequestLimit, kApiReplyLimit});
  if (!sent) {
    if (cache_may_answer(sent.error())) co_return cached_or(std::move(sent.error()));
    co_return base::fail(std::move(sent.error()));
  }
  if (sent->status == 304) {
    co_return cached_or(text_failure("server returned 304 without a cached game catalogue"));
  }

  std::optional<std::string> etag = usable_etag(*sent);
  auto catalogue = api_types::read_game_catalog_response_json(sent->body);
  if (!catalogue) co_return base::fail(text_failure(catalogue.error().text()));
  if (auto valid = cc::validate_game_catalog(*catalogue); !valid) {
    co_return base::fail(text_failure(valid.error().message));
  }
  if (auto saved = cc::save_cached_game_catalog({std::move(etag), *catalogue}); !saved) {
    co_return base::fail(text_failure(saved.error().message));
  }
  co_return std::move(*catalogue);
}

}  // namespace quorvan::client_gui
