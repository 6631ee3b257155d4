#pragma once

// The installation's issued identity as the service shares it: built from the loaded protected
// input, checked, attached to the inputs being assembled, and judged against a session's binding.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "api_types/install_bindings.hpp"
#include "base/result.hpp"

namespace quorvan::v1_client_service {

using api_types::InstallationBinding;
using api_types::Issued;
using SharedIssued = std::shared_ptr<const Issued>;

// The protected inputs being assembled; the other inputs are the approved configuration's.
struct ServiceInputs {
  std::optional<SharedIssued> issued_identity;
};

// The binding check, then schema 1 and non-zero certificate digests.
base::Result<SharedIssued> check_issued_identity_record(Issued issued);

// Copies the loaded record, checks it and replaces any earlier identity of the inputs.
base::Result<ServiceInputs> attach_issued_identity(ServiceInputs inputs, const Issued& loaded);

// The identity's remaining validity when it belongs to `binding` and is valid at the control-plane
// time estimate (Unix milliseconds), with 30 000 ms tolerance.
base::Result<std::chrono::milliseconds> check_issued_identity_selection(
    const Issued& issued, const InstallationBinding& binding,
    std::optional<std::int64_t> clock_estimate_ms);

}  // namespace quorvan::v1_client_service
