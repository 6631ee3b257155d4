#pragma once

// The scope events of the UDP worker's flows: a label, the event flag, the capture's flow words
// when there is a capture, an extra value and the session group; and the events of its relay
// exits: the exit, the session number and the association when there is one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/udp_capture.hpp"

namespace quorvan::v1_client_service {

void post_scope_flow_event(Gen2Scope& scope, std::string_view label, bool flag,
                           const UdpCapture* capture, std::optional<std::uint64_t> extra,
                           std::uint16_t session_group);

void post_scope_relay_event(Gen2Scope& scope, std::string_view label, bool flag,
                            const UdpExitTag& exit, std::uint16_t session_number,
                            std::optional<std::uint64_t> association);

}  // namespace quorvan::v1_client_service
