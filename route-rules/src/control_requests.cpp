#include "route_rules/control_requests.hpp"

#include <algorithm>

#include "backend_client/async.hpp"
#include "base/try.hpp"
#include "route_rules/refusal_texts.hpp"
#include "route_rules/remote_api_policy.hpp"

namespace quorvan::route_rules {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

std::string_view http_reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

base::Error control_busy_error(ControlSide side, const BusyReading& reading) {
  if (side == ControlSide::client) {
    return base::Error{RateLimited(std::string(kControlOperationLabel),
                                   static_cast<std::uint16_t>(reading.status),
                                   std::chrono::milliseconds(reading.delay), reading.hold)
                           .display()};
  }
  return base::Error{std::string(kControlOperationLabel) + " busy; retry in " +
                     std::to_string(std::max<std::int64_t>(reading.delay.count(), 1)) +
                     " s (HTTP " + std::to_string(reading.status) + ")"};
}

base::Status check_control_access(const ControlRequestGuard& guard) {
  if (guard.pre_request_check) QUORVAN_TRY(guard.pre_request_check());
  if (guard.busy_gate) {
    if (auto busy = guard.busy_gate->read())
      return base::fail(control_busy_error(guard.side, *busy));
  }
  return {};
}

base::Result<std::string> read_control_response_body(const backend_client::Response& reply,
                                                     std::size_t limit) {
  if (reply.overflow != backend_client::Overflow::none || reply.body.size() > limit) {
    return base::fail(std::string(kControlResponseTooLarge));
  }
  return reply.body;
}

base::Error control_refusal_error(const backend_client::Response& reply,
                                  const ControlRequestGuard& guard) {
  if (auto busy = parse_busy_retry_after(reply)) {
    if (guard.busy_gate) guard.busy_gate->record(*busy, random_per_mille());
    return control_busy_error(guard.side, *busy);
  }
  if (reply.status == 401 && guard.on_unauthorized) guard.on_unauthorized();
  // The bounded reading of a refusal: a body over its limit counts as empty.
  auto body = read_control_response_body(reply, kControlRefusalLimit);
  const std::string_view text =
      control_plane_refusal_text(body.ok() ? std::string_view(body.value()) : std::string_view{});
  std::string status = std::to_string(reply.status);
  if (guard.side == ControlSide::client) {
    const auto phrase = http_reason_phrase(reply.status);
    status += " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
  }
  return base::Error{"control plane refused (" + status + "): " + std::string(text)};
}

asio::awaitable<base::Result<backend_client::Response>> control_exchange(
    const backend_client::Client& client, backend_client::Request request,
    std::chrono::nanoseconds deadline, std::string_view deadline_text) {
  backend_client::Limits limits;
  limits.deadline = deadline;
  // Refusal bodies are held to their own, smaller bound when they are read.
  limits.body_limit = kControlResponseLimit;
  auto reply = co_await backend_client::async_exchange(client, std::move(request), limits);
  if (!reply) {
    if (reply.error().timed_out) co_return base::fail(std::string(deadline_text));
    co_return base::fail("backend transport: " + reply.error().detail);
  }
  co_return std::move(reply).value();
}

asio::awaitable<base::Result<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_physical_relay_probe_catalog(const backend_client::Client& client, ApiUrl api_base,
                                   std::string bearer, ControlRequestGuard guard) {
  if (auto policy = check_remote_api_policy(api_base); !policy)
    co_return base::fail(policy.error());
  const auto deadline = SteadyClock::now() + kProbeCatalogDeadline;
  if (auto access = check_control_access(guard); !access) co_return base::fail(access.error());
  auto url = join_api_url(api_base, "v1/physical-relays/probes");
  if (!url) co_return base::fail(url.error());
  backend_client::Request get;
  get.target = url->path;
  get.headers.push_back({"Authorization", "Bearer " + bearer});
  auto reply = co_await control_exchange(client, std::move(get), deadline - SteadyClock::now(),
                                         kProbeCatalogDeadlineExceeded);
  if (!reply) co_return base::fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return base::fail(control_refusal_error(*reply, guard));
  }
  auto body = read_control_response_body(*reply, kControlResponseLimit);
  if (!body) co_return base::fail(body.error());
  if (SteadyClock::now() >= deadline) {
    co_return base::fail(std::string(kProbeCatalogDeadlineExceeded));
  }
  auto catalog = api_types::read_physical_relay_probe_catalog_json(*body);
  if (!catalog) co_return base::fail(catalog.error().text());
  co_return std::move(catalog).value();
}

}  // namespace quorvan::route_rules
