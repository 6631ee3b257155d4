#include "v1_client_service/udp_flow_events.hpp"

#include <string>

#include "base/hex.hpp"
#include "base/little_endian.hpp"

namespace quorvan::v1_client_service {

namespace {

// The journal's flow fields: the destination, the record's five flow identifiers (endpoint,
// its sequence, flow, flow context, capture sequence at bytes 112-151) and its exit tag.
api_types::V1Gen2ServiceDiagnosticEvent flow_fields(const UdpCapture& capture) {
  api_types::V1Gen2ServiceDiagnosticEvent e;
  e.destination =
      capture.family == 4
          ? api_types::SocketAddress::ipv4({capture.remote_address[0], capture.remote_address[1],
                                            capture.remote_address[2], capture.remote_address[3]},
                                           capture.remote_port)
          : api_types::SocketAddress::ipv6(capture.remote_address, capture.remote_port);
  e.flow = capture.flow.key_a;
  e.flow_sequence = capture.flow.key_b;
  e.physical_exit = capture.exit_tag;
  if (capture.native_record && capture.native_record->size() >= kLeastNativeUdpRecord) {
    const auto* r = capture.native_record->data();
    e.endpoint = base::load_le<std::uint64_t>(r + 112);
    e.endpoint_sequence = base::load_le<std::uint64_t>(r + 120);
    e.flow = base::load_le<std::uint64_t>(r + 128);
    e.flow_sequence = base::load_le<std::uint64_t>(r + 136);
    e.capture_sequence = base::load_le<std::uint64_t>(r + 144);
    std::copy(r + kCaptureExitTagOffset, r + kCaptureExitTagOffset + 16, e.physical_exit.begin());
  }
  return e;
}

}  // namespace

void post_scope_flow_event(Gen2Scope& scope, std::string_view label, bool flag,
                           const UdpCapture* capture, std::optional<std::uint64_t> extra,
                           std::uint16_t session_group) {
  // Members in ascending name order, compact.
  std::string details = "{";
  if (extra) details += "\"extra\":" + std::to_string(*extra) + ",";
  if (capture) {
    details += "\"flow\":" + std::to_string(capture->flow.key_b) + ",";
    details += "\"generation\":" + std::to_string(capture->flow.generation) + ",";
  }
  details += "\"group\":" + std::to_string(session_group) + "}";
  auto fields = capture ? flow_fields(*capture) : api_types::V1Gen2ServiceDiagnosticEvent{};
  fields.relay_group = session_group;
  post_scope_journal_event(scope, label, flag ? 1 : 0, std::move(details), std::move(fields),
                           flag ? 1 : 0);
}

void post_scope_relay_event(Gen2Scope& scope, std::string_view label, bool flag,
                            const UdpExitTag& exit, std::uint16_t session_number,
                            std::optional<std::uint64_t> association) {
  std::string details = "{";
  if (association) details += "\"association\":" + std::to_string(*association) + ",";
  details += "\"exit\":\"" + base::hex_encode(exit) + "\",";
  details += "\"group\":" + std::to_string(session_number) + "}";
  api_types::V1Gen2ServiceDiagnosticEvent fields;
  fields.physical_exit = exit;
  fields.relay_group = session_number;
  if (association) fields.relay_flow = *association;
  post_scope_journal_event(scope, label, flag ? 1 : 0, std::move(details), std::move(fields),
                           flag ? 1 : 0);
}

}  // namespace quorvan::v1_client_service
