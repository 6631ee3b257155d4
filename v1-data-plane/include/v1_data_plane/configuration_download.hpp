#pragma once

// Fetching the current approved configuration from the backend. One download is one HTTPS GET
// on a fresh client that follows no redirect, bounded in time and in size; the task repeats it
// every pause and hands each body, unparsed, to the host over a bounded channel.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::string_view kApprovedConfigurationPath = "/v1/gen2/approved-configuration";
inline constexpr std::size_t kDownloadBound = 8'388'608;

struct DownloadSettings {
  std::string host;  // the product's API host, a setting of the installation
  std::uint16_t port = 443;
  // PEM roots that the backend's certificate must chain to; empty: the system's roots.
  std::string trusted_roots_pem;
  std::chrono::milliseconds timeout{5'000};
  std::chrono::milliseconds pause{15'000};
};

// The complete response body (possibly empty), or why the attempt failed.
base::Result<std::string> download_approved_configuration(const DownloadSettings& settings);

// A bounded queue of byte buffers between the download task and the host.
class ConfigurationChannel {
 public:
  explicit ConfigurationChannel(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room; false when the channel is closed.
  bool send(std::string body);
  // Waits for a body; none once the channel is closed and empty.
  std::optional<std::string> receive();
  void close();
  bool closed() const;
  // Waits up to `pause`; true when the channel was closed meanwhile.
  bool wait_closed_for(std::chrono::milliseconds pause) const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

// Downloads, sends, pauses, repeats; ends when a send or the pause finds the channel closed.
// Failed attempts are dropped.
void run_configuration_fetch(const DownloadSettings& settings, ConfigurationChannel& channel);

}  // namespace quorvan::v1_data_plane
