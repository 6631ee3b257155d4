#pragma once

// Where the product's API is, as the machine's configuration names it: "Quorvan/client-backend.txt"
// under ProgramData, lines "api_base <url>", "routing_api_base <url>" (the account base when
// absent), "trusted_roots <PEM file>" (the system's roots when absent) and "account_site <url>".
// The product's hosts are never built into the client.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client_core/settings/client_context.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kBackendUnconfigured = "backend API host not configured";
inline constexpr std::size_t kMostBackendSettingsBytes = 64 * 1024;
inline constexpr std::size_t kMostTrustedRootsBytes = 1024 * 1024;

struct ClientBackendConfig {
  ClientContextConfig backend;
  std::string account_site;  // the account website; empty when not named
};

// "backend API host not configured" when the file is missing or names no api_base; a file that
// cannot be read, a line without a value, a setting named twice or a roots file that cannot be
// read fails with its own reason, so a damaged setting never falls back to another host or to
// other roots.
base::Result<ClientBackendConfig> read_client_backend_config(
    const std::filesystem::path& program_data);

}  // namespace quorvan::client_core
