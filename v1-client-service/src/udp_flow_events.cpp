/*
 * Posts scope events whose details are a small JSON object built by hand. Optional members are
 * left out when absent, and the group is always written last.
 */
#include "v1_client_service/udp_flow_events.hpp"

#include <string>

#include "base/hex.hpp"

namespace quorvan::v1_client_service {

void post_scope_flow_event(Gen2Scope& scope, std::string_view label, bool flag,
                           const UdpCapture* capture, std::optional<std::uint64_t> extra,
                           std::uint16_t session_group) {
  // Members in ascending name order, compact.
  std::string details = "{";
  // Each optional member brings its own trailing comma, which is valid because the group always
  // follows. A capture with key_b 7 and generation 2 in group 3, without extra, gives
  // {"flow":7,"generation":2,"group":3}.
  if (extra) details += "\"extra\":" + std::to_string(*extra) + ",";
  if (capture) {
    details += "\"flow\":" + std::to_string(capture->flow.key_b) + ",";
    details += "\"generation\":" + std::to_string(capture->flow.generation) + ",";
  }
  details += "\"group\":" + std::to_string(session_group) + "}";
  post_scope_detail_event(scope, label, flag ? 1 : 0, std::move(details));
}

void post_scope_relay_event(Gen2Scope& scope, std::string_view label, bool flag,
                            const UdpExitTag& exit, std::uint16_t session_number,
                            std::optional<std::uint64_t> association) {
  std::string details = "{";
  if (association) details += "\"association\":" + std::to_string(*association) + ",";
  // The tag is written as hex digits, so the quoted value needs no escaping.
  details += "\"exit\":\"" + base::hex_encode(exit) + "\",";
  details += "\"group\":" + std::to_string(session_number) + "}";
  post_scope_detail_event(scope, label, flag ? 1 : 0, std::move(details));
}

}  // namespace quorvan::v1_client_service
