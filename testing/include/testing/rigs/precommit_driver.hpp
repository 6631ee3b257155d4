#pragma once

// The driver's answers to the route service's precommit evidence, for a scripted fake device:
// the six queries of one precommit record pass (boot clock, boot, status, readiness proof, boot,
// boot clock) answered from the driver's own state, and the installation policy acknowledged.
// Its clock moves on with every answer and its request count stays put (nobody else speaks to
// it); the clock and boot spoil hooks change the answer of the query with that position in the
// driver's count of answers before it is sent, the proof's every readiness proof.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/native_records.hpp"
#include "testing/rigs/fake_device.hpp"

namespace quorvan::testing {

struct PrecommitDriver {
  driver::Id16 driver_id{};
  driver::Id16 service_id{};
  driver::Id16 boot_identity{};
  std::uint64_t now_ms = 1000;
  std::uint32_t boot_id = 7;
  std::uint64_t sequence = 12;
  int answered = 0;
  std::function<void(int, driver::Ebr1&)> spoil_clock = [](int, driver::Ebr1&) {};
  std::function<void(int, driver::Ekb1&)> spoil_boot = [](int, driver::Ekb1&) {};
  std::function<void(driver::Pbr1&)> spoil_proof = [](driver::Pbr1&) {};

  PrecommitDriver(const driver::Id16& driver, const driver::Id16& service,
                  const driver::Id16& boot);

  AnswerStep boot_clock();
  AnswerStep boot();
  AnswerStep status();
  AnswerStep proof();
  AnswerStep installation_policy();
  // One record pass.
  std::vector<FakeStep> pass();
};

}  // namespace quorvan::testing
