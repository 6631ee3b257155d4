#include "client_core/settings/client_backend_config.hpp"

#include <map>

#include "platform/files/file_io.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::client_core {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

base::Result<ClientBackendConfig> read_client_backend_config(const fs::path& program_data) {
  const fs::path file = program_data / "Quorvan" / "client-backend.txt";
  auto text = platform::read_file_prefix(file, kMostBackendSettingsBytes + 1);
  if (!text) {
    if (text.error().windows_error == platform::win32::kFileNotFound ||
        text.error().windows_error == platform::win32::kPathNotFound) {
      return base::fail(std::string(kBackendUnconfigured));
    }
    return base::fail(file.string() + ": " + text.error().display());
  }
  if (text->size() > kMostBackendSettingsBytes) return base::fail(file.string() + ": too large");
  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = *text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const auto gap = line.find_first_of(" \t");
    const std::string where = file.string() + " line " + std::to_string(number);
    if (gap == std::string_view::npos) return base::fail(where + ": setting without a value");
    const std::string key(line.substr(0, gap));
    if (key != "api_base" && key != "routing_api_base" && key != "trusted_roots" &&
        key != "account_site") {
      return base::fail(where + ": unknown setting " + key);
    }
    if (!values.emplace(key, std::string(trim(line.substr(gap)))).second) {
      return base::fail(where + ": " + key + " named twice");
    }
  }
  auto value = [&](std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  ClientBackendConfig config;
  config.backend.api_base = value("api_base");
  if (config.backend.api_base.empty()) return base::fail(std::string(kBackendUnconfigured));
  config.backend.routing_api_base = value("routing_api_base");
  if (config.backend.routing_api_base.empty()) {
    config.backend.routing_api_base = config.backend.api_base;
  }
  config.account_site = value("account_site");
  if (const std::string roots = value("trusted_roots"); !roots.empty()) {
    auto pem = platform::read_file_prefix(roots, kMostTrustedRootsBytes + 1);
    if (!pem) return base::fail("trusted roots " + roots + ": " + pem.error().display());
    if (pem->empty() || pem->size() > kMostTrustedRootsBytes) {
      return base::fail("trusted roots " + roots + ": empty or too large");
    }
    config.backend.trusted_roots_pem = std::move(pem).value();
  }
  return config;
}

}  // namespace quorvan::client_core
