/*
 * Decides whether an API base URL may be used: a listed public host is refused whatever its
 * scheme, then https passes, and other schemes pass only for loopback hosts. The list comes from a
 * comma-separated build macro.
 */
#include "route_rules/remote_api_policy.hpp"

#include <vector>

#ifndef QUORVAN_PUBLIC_API_HOSTS
#define QUORVAN_PUBLIC_API_HOSTS ""
#endif

namespace quorvan::route_rules {

std::span<const std::string> public_backend_hosts() {
  // Built once, on the first call, even with several threads calling; the returned span views this
  // vector, which lives as long as the process's statics.
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out;
    std::string_view list = QUORVAN_PUBLIC_API_HOSTS;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const auto item = list.substr(0, comma);
      // Empty items are skipped, so a,,b gives a and b.
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return out;
  }();
  return hosts;
}

base::Status check_remote_api_policy(const ApiUrl& base) {
  return check_remote_api_policy(base, public_backend_hosts());
}

base::Status check_remote_api_policy(const ApiUrl& base,
                                     std::span<const std::string> public_hosts) {
  // This must come before the https check, which would otherwise accept a listed host.
  for (const auto& host : public_hosts) {
    if (!base.host.empty() && base.host == host) return base::fail(std::string(kLivePublicBackend));
  }
  if (base.scheme == "https") return {};
  if (is_loopback_host(base.host)) return {};
  return base::fail(std::string(kRemoteApiRequiresHttps));
}

}  // namespace quorvan::route_rules
