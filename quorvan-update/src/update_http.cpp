/*
 * Sends the updater's GET requests over the shared HTTP client and turns transport failures into
 * readable text. Two builders supply the time limits, a short one for manifests and a long one
 * with a limit on reads for downloads, and update_get copies these into the request. It accepts
 * https URLs alone and returns the answer whatever its HTTP status, so callers must judge the
 * status themselves and can use status_text for the wording.
 */
#include "quorvan_update/update_http.hpp"

#include <array>
#include <utility>

#include "backend_client/async.hpp"

namespace quorvan::quorvan_update {
namespace {

// A download has no bound of its own on the whole exchange; this one only keeps the clock sane.
constexpr auto kLongestDownload = std::chrono::hours(24);

std::string step_name(backend_client::Step step) {
  switch (step) {
    case backend_client::Step::trust:
      return "trust";
    case backend_client::Step::connect:
      return "connect";
    case backend_client::Step::handshake:
      return "TLS handshake";
    case backend_client::Step::send:
      return "send";
    case backend_client::Step::receive:
      return "receive";
  }
  return "exchange";
}

}  // namespace

// Thirty seconds bound the whole exchange; the connect and read limits keep the defaults of
// UpdateClient.
UpdateClient build_manifest_client() {
  UpdateClient client;
  client.overall = std::chrono::seconds(30);
  return client;
}

// A large file may rightly take long, so a stalled transfer is caught by the 60-second read limit
// rather than by the overall one.
UpdateClient build_download_client() {
  UpdateClient client;
  client.overall = kLongestDownload;
  client.connect = std::chrono::seconds(15);
  client.read = std::chrono::seconds(60);
  return client;
}

// Formats 404 as "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown
// status code>".
std::string status_text(unsigned status) {
  static constexpr std::array<std::pair<unsigned, const char*>, 24> kPhrases = {{
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

boost::asio::awaitable<base::Result<backend_client::Response>> update_get(
    const UpdateClient& client, const UpdateUrl& url, std::vector<backend_client::Header> headers,
    std::size_t body_limit, std::optional<backend_client::BodySink> sink) {
  if (url.scheme != "https") co_return base::fail("URL scheme " + url.scheme + " is not https");
  backend_client::Endpoint endpoint;
  // A set reached_at replaces the whole endpoint: host, port and trusted roots of the usual route
  // are then not applied, while the path and query still come from the URL.
  if (client.reached_at) {
    endpoint = *client.reached_at;
  } else {
    endpoint.host = url.host;
    endpoint.port = url.port.value_or(443);
    endpoint.trusted_roots_pem = client.trusted_roots_pem;
  }
  backend_client::Request request;
  // The fragment is left out, as HTTP does not send it. The path "/a/m.json" with the query "v=1"
  // becomes "/a/m.json?v=1".
  request.target = url.path + (url.query ? "?" + *url.query : "");
  request.headers = {{"User-Agent", "Quorvan-Updater/1.0.0"}, {"Accept", "*/*"}};
  // Caller headers are appended, so one named like a default is sent beside it instead of
  // replacing it.
  for (auto& header : headers) request.headers.push_back(std::move(header));
  backend_client::Limits limits{client.overall, body_limit};
  limits.sink = std::move(sink);
  backend_client::ClientBounds bounds;
  bounds.connect = client.connect;
  bounds.read = client.read;
  const backend_client::Client http(std::move(endpoint), {}, bounds,
                                    backend_client::ProxySource::environment);
  auto answer = co_await backend_client::async_exchange(http, std::move(request), std::move(limits));
  // The text joins step, outcome and detail, as in "connect timed out" or "TLS handshake failed: "
  // followed by the detail.
  if (!answer) {
    const auto& failure = answer.error();
    co_return base::fail(step_name(failure.step) + (failure.timed_out ? " timed out" : " failed") +
                         (failure.detail.empty() ? "" : ": " + failure.detail));
  }
  co_return std::move(answer).value();
}

}  // namespace quorvan::quorvan_update
