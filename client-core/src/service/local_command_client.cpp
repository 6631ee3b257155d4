#include "client_core/service/local_command_client.hpp"

#include "backend_client/async.hpp"
#include "base/json/record.hpp"
#include "client_core/settings/client_context.hpp"
#include "client_core/error_kinds.hpp"
#include "route_rules/api_url.hpp"

namespace quorvan::client_core {

namespace {

// The reply is bounded only by the time-out; this bound keeps a runaway body from the memory.
constexpr std::size_t kLocalReplyLimit = 64u << 20;

std::string failure_text(const backend_client::Failure& failure) {
  if (failure.timed_out) return "local command timed out: " + failure.detail;
  switch (failure.step) {
    case backend_client::Step::connect: return "error connecting to the local service: " + failure.detail;
    case backend_client::Step::send: return "error sending the local command: " + failure.detail;
    default: return "error reading the local service's reply: " + failure.detail;
  }
}

// One command posted to "v1/command" on `base`: the reply, or the failure's text.
boost::asio::awaitable<base::Result<backend_client::Response>> post_command(
    const route_rules::ApiUrl& base, const std::string& token,
    const api_types::V1ServiceCommand& command, std::chrono::nanoseconds limit,
    std::string& url_text) {
  auto url = route_rules::join_api_url(base, "v1/command");
  if (!url) co_return base::fail(url.error());
  url_text = route_rules::format_api_url(*url);
  backend_client::Endpoint endpoint;
  endpoint.host = url->host.starts_with("[") ? url->host.substr(1, url->host.size() - 2) : url->host;
  endpoint.port = url->port;
  endpoint.scheme =
      url->scheme == "https" ? backend_client::Scheme::https : backend_client::Scheme::http;
  backend_client::Request post;
  post.method = "POST";
  post.target = url->path;
  post.headers.push_back({std::string(kLocalTokenHeader), token});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = base::json::write_json(command);
  backend_client::Limits limits;
  limits.deadline = limit;
  limits.body_limit = kLocalReplyLimit;
  const backend_client::Client client(std::move(endpoint));
  auto reply = co_await backend_client::async_exchange(client, std::move(post), limits);
  if (!reply) co_return base::fail(failure_text(reply.error()));
  co_return std::move(reply).value();
}

base::Result<api_types::V1ServiceStatus> decode_status(const backend_client::Response& reply) {
  if (reply.overflow != backend_client::Overflow::none) {
    return base::fail(std::string("error reading the local service's reply: body too large"));
  }
  // The client's own reading: keys it does not know are skipped, members added later defaulted.
  auto status = api_types::read_v1_service_status_json(reply.body, base::json::ReadRules::client);
  if (!status) return base::fail("error decoding response body: " + status.error().text());
  return std::move(status).value();
}

}  // namespace

boost::asio::awaitable<base::Result<api_types::V1ServiceStatus>> send_local_command(
    const RouteControlContext& context, const api_types::V1ServiceCommand& command) {
  auto base = route_rules::parse_api_url(context.local_service_base_url());
  if (!base) co_return base::fail(base.error());
  std::string url;
  auto posting = post_command(*base, context.local_api_token(), command,
                              RouteControlContext::kLocalRequestTimeout, url);
  auto reply = co_await std::move(posting);
  if (!reply) co_return base::fail(std::move(reply).error());
  co_return decode_status(*reply);
}

boost::asio::awaitable<base::Result<api_types::V1ServiceStatus>> send_service_command(
    const route_rules::ApiUrl& base, const std::string& token,
    const api_types::V1ServiceCommand& command) {
  std::string url;
  auto posting = post_command(base, token, command, kClientRequestLimit, url);
  auto reply = co_await std::move(posting);
  if (!reply) co_return base::fail(std::move(reply).error());
  if (reply->status >= 400 && reply->status <= 599) {
    co_return base::fail(HttpStatusError(static_cast<std::uint16_t>(reply->status), url).display());
  }
  co_return decode_status(*reply);
}

base::Error refuse_legacy_failover(backend_client::Request prepared) {
  // It may carry the local token: nothing of it outlives this call.
  prepared = {};
  return base::Error{std::string(kLegacyFailoverRefused)};
}

}  // namespace quorvan::client_core
