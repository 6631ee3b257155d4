#pragma once

// The absolute URLs of the product's API bases and the routes joined to them: scheme, host (an IP
// literal, or a name in its lower-case ASCII form after IDNA), port and path.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::route_rules {

struct ApiUrl {
  std::string scheme;  // "https" or "http"
  std::string host;    // "[::1]" keeps its brackets
  std::uint16_t port = 443;
  std::string path = "/";  // with the query, if any
  friend bool operator==(const ApiUrl&, const ApiUrl&) = default;
};

// "invalid URL: <reason>" for text that is not an absolute http or https URL with a host.
base::Result<ApiUrl> parse_api_url(std::string_view text);
// The route resolved against the base's path: "v1/account" on ".../api/" is ".../api/v1/account".
base::Result<ApiUrl> join_api_url(const ApiUrl& base, std::string_view route);
std::string format_api_url(const ApiUrl& url);
// A loopback host: "[::1]", "127.0.0.1" or "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace quorvan::route_rules
