#pragma once

// Attaching the installation's issued identity to the protected inputs being loaded.

#include <optional>

#include "api_types/pipe/install_bindings.hpp"
#include "base/result.hpp"
#include "v1_client_service/issued_identity.hpp"

namespace quorvan::v1_client_service {

// The protected inputs being assembled; the other inputs are the approved configuration's.
struct ServiceInputs {
  std::optional<SharedIssued> issued_identity;
};

// Copies the loaded record, accepts it with `select_issued_identity` and replaces any earlier
// identity of the inputs; on a refusal the inputs are dropped.
base::Result<ServiceInputs> attach_issued_identity(ServiceInputs inputs,
                                                   const api_types::Issued& loaded);

}  // namespace quorvan::v1_client_service
