#pragma once

// The driver's side of the recovery conversation for the fake device: snapshot and drain
// requests read with the driver's own record reader and answered with its own reply writer, so
// a test exercises the recovery tool's records against the layout the driver serves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "driver/native_records.hpp"
#include "testing/rigs/fake_device.hpp"

namespace quorvan::testing {

inline constexpr std::uint32_t kRecoveryCode = 0x12E13C;

struct RecoveryDriverState {
  driver::Id16 driver_instance{0xD1, 1};
  driver::Id16 recovery_session{0xC1, 2};
  std::uint32_t boot_id = 3;
  std::uint64_t floor = 5;
  std::uint64_t now_ms = 1000;
  // The boot witness the driver reads, asked for when a request arrives.
  std::function<driver::Id16()> witness = [] { return driver::Id16{0xB0, 7}; };
  // Drain requests answered STATUS_RETRY before one is accepted.
  int retries = 0;
  // Requests seen, decoded.
  std::vector<driver::RecoveryRecord> requests;
};

// `count` request steps answered from `state` as the driver answers them (an open first).
std::vector<FakeStep> recovery_driver_steps(std::shared_ptr<RecoveryDriverState> state,
                                            std::size_t count);

}  // namespace quorvan::testing
