#pragma once

// The guard every first-generation control-plane request passes before anything is sent: that
// traffic never reaches the product's live public backend, and a remote API is reached only over
// HTTPS. The route service's development mode applies the same guard.

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "route_rules/api_url.hpp"

namespace quorvan::route_rules {

inline constexpr std::string_view kLivePublicBackend =
    "V1 development must use an isolated API, not the live public backend";
inline constexpr std::string_view kRemoteApiRequiresHttps = "remote V1 API requires HTTPS";

// The product's public host names, a setting of the build (QUORVAN_PUBLIC_API_HOSTS, separated
// by commas); empty when the build names none.
std::span<const std::string> public_backend_hosts();

// A public host (whatever the scheme) is refused; then https passes, and so does the exact
// loopback host "127.0.0.1", "localhost" or "[::1]" under any scheme; anything else is refused
// as needing HTTPS.
base::Status check_remote_api_policy(const ApiUrl& base);
base::Status check_remote_api_policy(const ApiUrl& base, std::span<const std::string> public_hosts);

}  // namespace quorvan::route_rules
