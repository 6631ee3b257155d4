#pragma once

// Opening one scope at the driver: its loopback listener is claimed ("ELS1"), then its policy
// window is published with the game's application id and security descriptor ("EPP1"); the grant
// runs until the earlier of the requested length and what the driver's acknowledgement allows,
// always ending at least 100 ms before the driver's. Blocking: run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "driver/native_records.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_gen2_control {

struct NativeScopeRequest {
  std::uint64_t scope_token = 0;
  api_types::SocketAddress listener;  // 127.x.x.x or ::1, port not 0
  std::uint64_t listener_endpoint = 0;
  driver::Id16 listener_nonce{};
  std::uint32_t compartment = 0;
  // The primary target's policy fields; the bindings and the listener record are filled here.
  driver::Epw1 target;
  std::chrono::milliseconds grant{0};  // 1 to 30,000 ms
  std::vector<std::uint8_t> app;  // UTF-16 application id, NUL-terminated
  std::vector<std::uint8_t> sd;   // security descriptor, 48 to 4,096 bytes
};

struct OpenedNativeScope {
  driver::Epw1 policy;  // as published
  std::uint64_t listener_generation = 0;
  std::chrono::steady_clock::time_point grant_deadline{};
  std::uint64_t grant_sequence = 1;
};

base::Result<OpenedNativeScope, IoError> open_native_scope(
    const std::shared_ptr<NativeDevice>& device, const NativeScopeRequest& request);

}  // namespace quorvan::v1_gen2_control
