#include "route_rules/api_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <charconv>

#include "base/try.hpp"

namespace quorvan::route_rules {

namespace {

base::Failure<base::Error> invalid(std::string_view reason) {
  return base::fail("invalid URL: " + std::string(reason));
}

bool ipv4_literal(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The name's lower-case ASCII form under IDNA2008 with the compatibility mapping.
base::Result<std::string> ascii_host(std::string_view host) {
  std::string input(host);
  char* output = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                     reinterpret_cast<uint8_t**>(&output), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return invalid(std::string("host: ") + idn2_strerror(rc));
  std::string ascii(output);
  idn2_free(output);
  std::transform(ascii.begin(), ascii.end(), ascii.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return ascii;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

base::Result<ApiUrl> parse_api_url(std::string_view text) {
  ApiUrl url;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return invalid("relative URL without a base");
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (scheme != "https" && scheme != "http") return invalid("scheme " + scheme);
  url.scheme = scheme;
  url.port = scheme == "https" ? 443 : 80;
  std::string_view rest = text.substr(colon + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return invalid("credentials in the URL");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("text after the IPv6 host");
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return invalid("empty host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return invalid("port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  if (host.starts_with("[") || ipv4_literal(host)) {
    url.host = std::string(host);
  } else {
    QUORVAN_TRY_ASSIGN(url.host, ascii_host(host));
  }
  const auto fragment = path.find('#');
  path = path.substr(0, fragment);
  url.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return url;
}

base::Result<ApiUrl> join_api_url(const ApiUrl& base, std::string_view route) {
  if (route.find("://") != std::string_view::npos || route.starts_with("//")) {
    return invalid("route is not relative");
  }
  ApiUrl joined = base;
  if (route.starts_with("/")) {
    joined.path = std::string(route);
    return joined;
  }
  std::string directory = base.path.substr(0, base.path.find('?'));
  directory = directory.substr(0, directory.rfind('/') + 1);
  joined.path = directory + std::string(route);
  return joined;
}

std::string format_api_url(const ApiUrl& url) {
  const bool default_port =
      (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
  return url.scheme + "://" + url.host + (default_port ? "" : ":" + std::to_string(url.port)) +
         url.path;
}

}  // namespace quorvan::route_rules
