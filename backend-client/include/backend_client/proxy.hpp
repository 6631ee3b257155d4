#pragma once

// The HTTP proxy an HTTPS exchange tunnels through, as the usual environment variables name it:
// "HTTPS_PROXY" or "https_proxy", else "ALL_PROXY" or "all_proxy" (upper case first; an empty
// value counts as unset), unless "NO_PROXY" or "no_proxy" lists the host. A proxy is
// "http://[user[:password]@]host[:port][/]" (the scheme may be left out; the port defaults to
// 80); the tunnel is a CONNECT to the real host, and TLS runs through it to that host.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::backend_client {

// Every variable the proxy is taken from, for programs and tests that must go without one.
inline constexpr std::array<const char*, 6> kProxyVariables = {
    "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};

struct Proxy {
  std::string host;  // a DNS name or an IP literal (an IPv6 one without its brackets)
  std::uint16_t port = 80;
  // The Proxy-Authorization value ("Basic ..." from the URL's user and password), or empty.
  // It is a secret: never printed, never part of a failure.
  std::string authorization;
};

// Reads one variable; nullopt when it is not set. Tests give their own table.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy for an exchange with `host`, nullopt for a direct one. A variable that is not a
// proxy this client can use fails with a reason that names the variable but never repeats its
// value, which may hold a password. Without a lookup the process environment is read.
base::Result<std::optional<Proxy>> proxy_from_environment(std::string_view host,
                                                          const EnvironmentLookup& lookup = {});

}  // namespace quorvan::backend_client
