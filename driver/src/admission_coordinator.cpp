#include "admission_coordinator.hpp"

#include "driver/native_codes.hpp"

namespace quorvan::driver {

std::uint32_t AdmissionCoordinator::initialize() {
  std::lock_guard guard(mutex_);
  if (owner_) return result::G2_NOT_VERIFIED;
  owner_ = true;
  return result::G2_OK;
}

void AdmissionCoordinator::shutdown() {
  std::lock_guard guard(mutex_);
  owner_ = false;
}

void AdmissionCoordinator::report_routing(std::uint32_t step, std::uint32_t function,
                                          const std::uint8_t* input, std::uint32_t input_length,
                                          std::uint32_t role) {
  const RoutingReport fields = routing_report_fields(function, input, input_length);
  std::lock_guard guard(mutex_);
  if (!owner_) return;
  if (ring_.size() == kRingEntries) ring_.pop_front();
  ring_.push_back({step, function, role, fields.request_id, fields.action});
}

std::vector<RoutingRefusal> AdmissionCoordinator::refusals() const {
  std::lock_guard guard(mutex_);
  return {ring_.begin(), ring_.end()};
}

}  // namespace quorvan::driver
