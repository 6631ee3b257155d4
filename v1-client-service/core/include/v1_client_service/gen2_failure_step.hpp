#pragma once

// The stage of a Gen2 game start that failed, carried inside the failure's error chain. An error
// keeps the first stage it was tagged with; the tag does not change the error's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/wire_rules.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

enum class Gen2FailureStep : std::uint8_t {
  file_validation = 1,
  publisher_timeout = 2,
  publisher_unverified = 3,
  catalogue_mismatch = 4,
  app_id = 5,
  start_conflict = 6,
  account_session = 7,
  admission_binding = 8,
  sibling_authority = 9,
  select_admission = 10,
  scope_registration = 11,
  publication_prepare = 12,
  publication_targets = 13,
  publication_publish = 14,
  routing_bind = 15,
  backend_deadline = 16,
  not_ready_or_cancelled = 17,
  serve = 18,
  udp = 19,
  scope_stopped = 20,
  worker_panic = 21,
  start_timeout = 22,
  unclassified = 99,
};

// The wire name of a step code, shared with the client; "step" for a code without one.
using api_types::name_gen2_failure_step;

class FailureStepContext : public ErrorKind {
 public:
  FailureStepContext(Gen2FailureStep step, std::string text) : step_(step), text_(std::move(text)) {}
  Gen2FailureStep step() const { return step_; }
  std::string display() const override { return text_; }
  std::string debug() const override;

 private:
  Gen2FailureStep step_;
  std::string text_;
};

// `error` tagged with `step` unless it already carries one.
ServiceError with_failure_step(const ServiceError& error, Gen2FailureStep step);
// The step an error carries, or null.
std::optional<Gen2FailureStep> failure_step_of(const ServiceError& error);

}  // namespace quorvan::v1_client_service
