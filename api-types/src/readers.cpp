#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "api_types/backend/route_claims.hpp"

namespace quorvan::api_types {

using base::json::read_json;
using base::json::ReadError;

base::Result<V1Gen2ClientRequest, ReadError> read_v1_gen2_client_request_json(
    std::string_view bytes) {
  return read_json<V1Gen2ClientRequest>(bytes);
}

base::Result<V1Gen2Selection, ReadError> read_v1_gen2_selection_json(std::string_view text) {
  return read_json<V1Gen2Selection>(text);
}

base::Result<V1RouteClaims, ReadError> read_v1_route_claims_json(std::string_view text) {
  return read_json<V1RouteClaims>(text);
}

base::Result<TransactionBinding, ReadError> read_transaction_binding_json(std::string_view text) {
  return read_json<TransactionBinding>(text);
}

base::Result<InstallationBinding, ReadError> read_installation_binding_json(std::string_view text) {
  return read_json<InstallationBinding>(text);
}

base::Result<Issued, ReadError> read_issued_json(std::string_view text) {
  return read_json<Issued>(text);
}

}  // namespace quorvan::api_types
