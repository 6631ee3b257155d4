/*
 * Posts a command as JSON to the local service, with the local token in a header, and decodes the
 * service status from the reply. Each stage can end the coroutine with a readable error: the
 * address, the exchange, an oversized body, then the decoding.
 */
#include "client_core/local_command_client.hpp"

#include "backend_client/async.hpp"
#include "base/json/record.hpp"
#include "client_core/api_url.hpp"

namespace quorvan::client_core {

namespace {

// The reply is bounded only by the time-out; this bound keeps a runaway body from the memory.
constexpr std::size_t kLocalReplyLimit = 64u << 20;

// The time-out is tested first because it can strike during any step, and the step alone would not
// reveal it.
std::string failure_text(const backend_client::Failure& failure) {
  if (failure.timed_out) return "local command timed out: " + failure.detail;
  switch (failure.step) {
    case backend_client::Step::connect: return "error connecting to the local service: " + failure.detail;
    case backend_client::Step::send: return "error sending the local command: " + failure.detail;
    default: return "error reading the local service's reply: " + failure.detail;
  }
}

}  // namespace

boost::asio::awaitable<base::Result<api_types::V1ServiceStatus>> send_local_command(
    const RouteControlContext& context, const api_types::V1ServiceCommand& command) {
  auto base = parse_api_url(context.local_service_base_url());
  if (!base) co_return base::fail(base.error());
  auto url = join_api_url(*base, "v1/command");
  if (!url) co_return base::fail(url.error());
  backend_client::Endpoint endpoint;
  // An IPv6 host is bracketed in a URL, but the endpoint gets the bare address: "[::1]" becomes
  // "::1".
  endpoint.host = url->host.starts_with("[") ? url->host.substr(1, url->host.size() - 2) : url->host;
  endpoint.port = url->port;
  endpoint.scheme =
      url->scheme == "https" ? backend_client::Scheme::https : backend_client::Scheme::http;
  backend_client::Request post;
  post.method = "POST";
  post.target = url->path;
  post.headers.push_back({std::string(kLocalTokenHeader), context.local_api_token()});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = base::json::write_json(command);
  backend_client::Limits limits;
  // The deadline and the body limit work together: one bounds a slow reply, the other a large one.
  limits.deadline = RouteControlContext::kLocalRequestTimeout;
  limits.body_limit = kLocalReplyLimit;
  const backend_client::Client client(std::move(endpoint));
  auto reply = co_await backend_client::async_exchange(client, std::move(post), limits);
  if (!reply) co_return base::fail(failure_text(reply.error()));
  // An oversized body arrives as a successful exchange with this flag set, so it must be caught
  // before decoding, which would otherwise report a misleading error.
  if (reply->overflow != backend_client::Overflow::none) {
    co_return base::fail(std::string("error reading the local service's reply: body too large"));
  }
  auto status = api_types::read_v1_service_status_json(reply->body);
  if (!status) co_return base::fail("error decoding response body: " + status.error().text());
  co_return std::move(status).value();
}

base::Error refuse_legacy_failover(backend_client::Request prepared) {
  // It may carry the local token: nothing of it outlives this call.
  prepared = {};
  return base::Error{std::string(kLegacyFailoverRefused)};
}

}  // namespace quorvan::client_core
