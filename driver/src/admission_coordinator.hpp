#pragma once

// What the driver's frame needs of the admission coordinator: its start and shutdown and the
// refusal ring that records device-routing refusals. The admission callouts, selections and
// receipts are not built yet; G2AInitialize succeeds only as far as the ring goes.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "driver/driver_entry.hpp"

namespace quorvan::driver {

class AdmissionCoordinator {
 public:
  // G2AInitialize: 0 on success, 7 when an owner already exists.
  std::uint32_t initialize();
  // G2AShutdown and G2AUnloadQuiesce: the owner ends; later reports have no effect.
  void shutdown();
  // G2AReportRouting.
  void report_routing(std::uint32_t step, std::uint32_t function, const std::uint8_t* input,
                      std::uint32_t input_length, std::uint32_t role);
  std::vector<RoutingRefusal> refusals() const;

 private:
  static constexpr std::size_t kRingEntries = 64;
  mutable std::mutex mutex_;
  bool owner_ = false;
  std::deque<RoutingRefusal> ring_;
};

}  // namespace quorvan::driver
