#pragma once

// Fetching the current approved configuration from the backend. One download is one HTTPS GET
// that follows no redirect, bounded in time and in size; the fetch repeats it every pause and
// hands each body, unparsed, to the host's configuration channel (configuration_fetch.hpp).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::string_view kApprovedConfigurationPath = "/v1/gen2/approved-configuration";
inline constexpr std::size_t kDownloadBound = 8'388'608;

struct DownloadSettings {
  backend_client::Endpoint backend;  // the product's API host, a setting of the installation
  std::chrono::milliseconds timeout{5'000};
  std::chrono::milliseconds pause{15'000};
};

backend_client::Request approved_configuration_request();
backend_client::Limits approved_configuration_limits(std::chrono::milliseconds timeout);
// The complete response body (possibly empty), or why the exchange failed.
base::Result<std::string> approved_configuration_body(
    const base::Result<backend_client::Response, backend_client::Failure>& exchanged);

base::Result<std::string> download_approved_configuration(const backend_client::Client& backend,
                                                          std::chrono::milliseconds timeout);

}  // namespace quorvan::v1_data_plane
