#include "scope_permit_diagnostics.hpp"

#include <span>

namespace quorvan::v1_client_service {

namespace {

using base::json::Tree;

Tree bytes(std::span<const std::uint8_t> value) {
  Tree out = Tree::array();
  for (std::uint8_t b : value) out.push_back(Tree::of_unsigned(b));
  return out;
}

Tree address(const api_types::SocketAddress& value) {
  return Tree::of_string(api_types::to_string(value));
}

}  // namespace

Tree write_permit_diagnostics(const v1_gen2_tcp::EndpointPermitDiagnostics& p) {
  Tree out = Tree::object();
  out.insert("ticket_digest", bytes(p.ticket_digest));
  out.insert("driver_epoch", bytes(p.driver_epoch));
  out.insert("service_epoch", bytes(p.service_epoch));
  out.insert("account_digest", bytes(p.account_digest));
  out.insert("session_digest", bytes(p.session_digest));
  out.insert("endpoint_sequence", Tree::of_unsigned(p.endpoint_sequence));
  out.insert("physical_exit", bytes(p.physical_exit));
  out.insert("source_binding", bytes(p.source_binding));
  out.insert("source_address", bytes(p.source_address));
  out.insert("family", Tree::of_unsigned(p.family));
  out.insert("destination", address(p.destination));
  out.insert("service_certificate", bytes(p.service_certificate));
  out.insert("exit_certificate", bytes(p.exit_certificate));
  out.insert("exit_incarnation", bytes(p.exit_incarnation));
  out.insert("issued_unix_ms", Tree::of_unsigned(p.issued_unix_ms));
  out.insert("expires_unix_ms", Tree::of_unsigned(p.expires_unix_ms));
  out.insert("sequence", Tree::of_unsigned(p.sequence));
  out.insert("ingress", address(p.ingress));
  return out;
}

Tree write_receipt_diagnostics(const v1_gen2_tcp::EndpointReceiptDiagnostics& r) {
  Tree out = Tree::object();
  out.insert("ticket_digest", bytes(r.ticket_digest));
  out.insert("physical_exit", bytes(r.physical_exit));
  out.insert("claimed_source_address", bytes(r.claimed_source_address));
  out.insert("observed_exit_address", bytes(r.observed_exit_address));
  out.insert("exit_incarnation", bytes(r.exit_incarnation));
  out.insert("destination_socket_nonce", bytes(r.destination_socket_nonce));
  out.insert("service_certificate", bytes(r.service_certificate));
  return out;
}

Tree permit_event_evidence(const v1_gen2_tcp::EndpointPermitDiagnostics& permit,
                           const v1_gen2_tcp::EndpointReceiptDiagnostics& receipt) {
  Tree event = Tree::object();
  event.insert("current_permit", write_permit_diagnostics(permit));
  event.insert("retained_open_receipt", write_receipt_diagnostics(receipt));
  return event;
}

std::string permit_event_details(const v1_gen2_tcp::EndpointPermitDiagnostics& permit,
                                 const v1_gen2_tcp::EndpointReceiptDiagnostics& receipt) {
  const Tree event = permit_event_evidence(permit, receipt);
  base::json::Writer writer;
  base::json::write_tree(writer, event);
  return writer.take();
}

}  // namespace quorvan::v1_client_service
