#pragma once

// Opening one scope at the driver: its loopback listener is claimed ("ELS1"), its relay targets
// named ("EPT1", only when it has any), then its policy window is published with the game's
// application id and security descriptor ("EPP1"); the grant runs until the earlier of the
// requested length and what the driver's acknowledgement allows, always ending at least 100 ms
// before the driver's. Blocking: run it on the blocking pool.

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
  // The scope's relay targets (0 to 16), sent as "EPT1" before the policy; each entry's
  // compartment is the listener's.
  std::vector<driver::NativeTarget> targets;
  std::chrono::milliseconds grant{0};  // 1 to 30,000 ms
  std::vector<std::uint8_t> app;  // UTF-16 application id, NUL-terminated
  std::vector<std::uint8_t> sd;   // security descriptor, 48 to 4,096 bytes
};

struct OpenedNativeScope {
  driver::Epw1 policy;  // as published
  std::vector<driver::NativeTarget> targets;  // as named to the driver, none without any
  std::uint64_t listener_generation = 0;
  std::chrono::steady_clock::time_point grant_deadline{};
  std::uint64_t grant_sequence = 1;
};

base::Result<OpenedNativeScope, IoError> open_native_scope(
    const std::shared_ptr<NativeDevice>& device, const NativeScopeRequest& request);

// An opened scope's grant as its renewals move it on. A failed renewal closes it for good.
struct NativeScopeGrant {
  std::uint64_t scope_token = 0;
  std::uint64_t policy = 0;  // the primary target's policy value, named by every acknowledgement
  std::uint64_t sequence = 1;
  std::chrono::steady_clock::time_point deadline{};
  bool closed = false;
  bool released = false;  // the driver acknowledged its revocation
};
NativeScopeGrant native_scope_grant(std::uint64_t scope_token, const OpenedNativeScope& opened);

// Extends the grant by `length` (whole milliseconds, 1 to 30,000) with "EGR1": the driver's
// acknowledgement must name the scope, its policy and the next sequence and grant no more than
// asked; the new deadline (100 ms before the driver's) must be later than the old one, which must
// not have passed. The time left on success. Blocking: run it on the blocking pool.
base::Result<std::chrono::nanoseconds, IoError> renew_native_scope_grant(
    const std::shared_ptr<NativeDevice>& device, NativeScopeGrant& grant,
    std::chrono::nanoseconds length);

// The driver's view of the live grant ("EGS1"): its sequence and the effective deadline, the
// earlier of the grant's own and what the driver reports, always still ahead. A failed query
// closes the grant.
struct NativeScopeGrantStatus {
  std::uint64_t scope_token = 0;
  std::uint64_t policy = 0;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point deadline{};
};
base::Result<NativeScopeGrantStatus, IoError> query_native_scope_grant_status(
    const std::shared_ptr<NativeDevice>& device, NativeScopeGrant& grant);

// Revokes the scope at the driver ("ERV1"): closed at once, released once the driver acknowledged
// it; a revocation of a released grant sends nothing, a failed one is sent again next time.
base::Result<void, IoError> revoke_native_scope_grant(const std::shared_ptr<NativeDevice>& device,
                                                      NativeScopeGrant& grant);

}  // namespace quorvan::v1_gen2_control
