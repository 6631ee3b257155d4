#include "v1_client_service/native_diagnostic_record.hpp"

namespace quorvan::v1_client_service {

namespace {

using base::json::Tree;

Tree number(std::uint64_t value) { return Tree::of_unsigned(value); }

Tree address(const std::array<std::uint8_t, 16>& value) {
  Tree out = Tree::array();
  for (std::uint8_t b : value) out.push_back(Tree::of_unsigned(b));
  return out;
}

}  // namespace

Tree native_diagnostic_record_json(const NativeDiagnosticRecord& r) {
  Tree out = Tree::object();
  out.insert("sequence", number(r.sequence));
  out.insert("native_ms", number(r.native_ms));
  out.insert("scope", number(r.scope));
  out.insert("candidate", number(r.candidate));
  out.insert("endpoint", number(r.endpoint));
  out.insert("flow", number(r.flow));
  out.insert("filter", number(r.filter));
  out.insert("generation", number(r.generation));
  out.insert("metadata", number(r.metadata));
  out.insert("role", number(r.role));
  out.insert("callout", number(r.callout));
  out.insert("layer", number(r.layer));
  out.insert("kind", number(r.kind));
  out.insert("status", number(r.status));
  out.insert("action_before", number(r.action_before));
  out.insert("action_after", number(r.action_after));
  out.insert("rights_before", number(r.rights_before));
  out.insert("rights_after", number(r.rights_after));
  out.insert("detail", number(r.detail));
  out.insert("pending_work", number(r.pending_work));
  out.insert("callbacks", number(r.callbacks));
  out.insert("flows", number(r.flows));
  out.insert("streams", number(r.streams));
  out.insert("endpoint_sequence", number(r.endpoint_sequence));
  out.insert("flow_sequence", number(r.flow_sequence));
  out.insert("capture_sequence", number(r.capture_sequence));
  out.insert("compartment", number(r.compartment));
  out.insert("interface_index", number(r.interface_index));
  out.insert("subinterface_index", number(r.subinterface_index));
  out.insert("payload_bytes", number(r.payload_bytes));
  out.insert("local", address(r.local));
  out.insert("remote", address(r.remote));
  out.insert("physical_exit", address(r.physical_exit));
  out.insert("policy", number(r.policy));
  out.insert("target_index", number(r.target_index));
  out.insert("target_flags", number(r.target_flags));
  out.insert("local_port", number(r.local_port));
  out.insert("remote_port", number(r.remote_port));
  out.insert("operation", number(r.operation));
  out.insert("work_generation", number(r.work_generation));
  out.insert("request", number(r.request));
  out.insert("packet_count", number(r.packet_count));
  out.insert("observation_flags", number(r.observation_flags));
  out.insert("family", number(r.family));
  out.insert("redirect_remote", address(r.redirect_remote));
  out.insert("redirect_port", number(r.redirect_port));
  return out;
}

Tree native_diagnostic_page_record(const NativeDiagnosticRecord& record) {
  Tree full = native_diagnostic_record_json(record);
  Tree out = Tree::object();
  for (const auto* member : full.as_object()->in_key_order()) {
    if (member->key == "pending_work" || member->key == "callbacks" || member->key == "flows" ||
        member->key == "streams") {
      continue;
    }
    out.insert(member->key, member->value);
  }
  return out;
}

}  // namespace quorvan::v1_client_service
