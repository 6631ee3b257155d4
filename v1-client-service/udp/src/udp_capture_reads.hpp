#pragma once

// The capture worker's reads of the driver's captures: each pass hands at most 64 captures to
// the worker, a capture the destination probe gate released first; a read the driver refused
// while its grant is live is tried again after the pause the retry gate gives, and the pass
// ends when the driver has nothing more.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "v1_client_service/udp_capture_retry.hpp"
#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {

class UdpCaptureReads {
 public:
  // Takes one accepted capture with its payload; `fresh`: read from the driver in this pass, not
  // the capture the probe gate released.
  using Handler = std::function<boost::asio::awaitable<void>(
      UdpCapture capture, std::vector<std::uint8_t> payload, bool fresh)>;

  explicit UdpCaptureReads(const UdpWorkerInputs& in) : in_(in) {}

  // The capture the probe gate released, handed over first in the next pass.
  void keep_back(UdpCapture capture, std::vector<std::uint8_t> payload) {
    kept_back_.emplace(std::move(capture), std::move(payload));
  }
  // The loop's end text when the pass ends it.
  boost::asio::awaitable<std::optional<std::string>> pass(Handler handle);
  // The captures the last pass handed over.
  std::uint64_t captures() const { return captures_; }

 private:
  const UdpWorkerInputs& in_;
  std::optional<std::pair<UdpCapture, std::vector<std::uint8_t>>> kept_back_;
  std::uint64_t captures_ = 0;
  UdpReadRetryState retry_state_;
  std::optional<UdpInstant> retry_at_;
};

}  // namespace quorvan::v1_client_service
