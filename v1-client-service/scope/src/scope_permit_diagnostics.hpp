#pragma once

// The JSON form of what a renewed TCP endpoint holds, as the "tcp_endpoint_renewed" scope event
// carries it: byte arrays as arrays of integers, socket addresses as their text, and every
// object's keys in ascending byte order.

#include <string>

#include "base/json/tree.hpp"
#include "v1_gen2_tcp/permit_diagnostics.hpp"

namespace quorvan::v1_client_service {

base::json::Tree write_permit_diagnostics(const v1_gen2_tcp::EndpointPermitDiagnostics& permit);
base::json::Tree write_receipt_diagnostics(const v1_gen2_tcp::EndpointReceiptDiagnostics& receipt);
// {"current_permit": ..., "retained_open_receipt": ...}, and as text.
base::json::Tree permit_event_evidence(const v1_gen2_tcp::EndpointPermitDiagnostics& permit,
                                       const v1_gen2_tcp::EndpointReceiptDiagnostics& receipt);
std::string permit_event_details(const v1_gen2_tcp::EndpointPermitDiagnostics& permit,
                                 const v1_gen2_tcp::EndpointReceiptDiagnostics& receipt);

}  // namespace quorvan::v1_client_service
