/*
 * Maps failure steps to names and carries a step inside an error's context chain.
 * with_failure_step attaches it and failure_step_of reads it back, however much context was added
 * in between.
 */
#include "v1_client_service/gen2_failure_step.hpp"

#include <array>
#include <utility>

namespace quorvan::v1_client_service {

// An unlisted code, such as 0 or 23, gives the plain word "step", so a caller always gets a
// printable name.
std::string_view name_gen2_failure_step(std::uint16_t code) {
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 23> kNames{{
      {1, "file_validation"},      {2, "publisher_timeout"},   {3, "publisher_unverified"},
      {4, "catalogue_mismatch"},   {5, "app_id"},              {6, "start_conflict"},
      {7, "account_session"},      {8, "admission_binding"},   {9, "sibling_authority"},
      {10, "select_admission"},    {11, "scope_registration"}, {12, "publication_prepare"},
      {13, "publication_targets"}, {14, "publication_publish"}, {15, "routing_bind"},
      {16, "backend_deadline"},    {17, "not_ready_or_cancelled"}, {18, "serve"},
      {19, "udp"},                 {20, "scope_stopped"},      {21, "worker_panic"},
      {22, "start_timeout"},       {99, "unclassified"},
  }};
  for (const auto& [number, name] : kNames) {
    if (number == code) return name;
  }
  return "step";
}

std::string FailureStepContext::debug() const {
  return "FailureStep(" +
         std::string(name_gen2_failure_step(static_cast<std::uint8_t>(step_))) + ")";
}

// An empty result means the error was never tagged, which differs from the step "unclassified".
std::optional<Gen2FailureStep> failure_step_of(const ServiceError& error) {
  const auto* tagged = error.find_in_chain<FailureStepContext>();
  if (tagged == nullptr) return std::nullopt;
  return tagged->step();
}

ServiceError with_failure_step(const ServiceError& error, Gen2FailureStep step) {
  // The first tag wins: the step nearest the cause is kept when outer layers tag the same error
  // again.
  if (error.find_in_chain<FailureStepContext>() != nullptr) return error;
  return error.with_context(FailureStepContext(step, error.display()));
}

}  // namespace quorvan::v1_client_service
