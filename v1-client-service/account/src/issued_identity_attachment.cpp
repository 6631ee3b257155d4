#include "v1_client_service/issued_identity_attachment.hpp"
#include "base/try.hpp"

namespace quorvan::v1_client_service {

base::Result<ServiceInputs> attach_issued_identity(ServiceInputs inputs,
                                                   const api_types::Issued& loaded) {
  api_types::Issued copy = loaded;  // owns its own texts
  auto selected = select_issued_identity(std::move(copy));
  QUORVAN_TRY(selected);
  inputs.issued_identity = std::move(selected).value();
  return inputs;
}

}  // namespace quorvan::v1_client_service
