#include "v1_client_service/gen2_failure_step.hpp"

#include <utility>

namespace quorvan::v1_client_service {

std::string FailureStepContext::debug() const {
  return "FailureStep(" +
         std::string(name_gen2_failure_step(static_cast<std::uint8_t>(step_))) + ")";
}

std::optional<Gen2FailureStep> failure_step_of(const ServiceError& error) {
  const auto* tagged = error.find_in_chain<FailureStepContext>();
  if (tagged == nullptr) return std::nullopt;
  return tagged->step();
}

ServiceError with_failure_step(const ServiceError& error, Gen2FailureStep step) {
  if (error.find_in_chain<FailureStepContext>() != nullptr) return error;
  return error.with_context(FailureStepContext(step, error.display()));
}

}  // namespace quorvan::v1_client_service
