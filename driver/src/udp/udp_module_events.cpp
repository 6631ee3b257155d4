#include "udp_module_events.hpp"

#include <algorithm>

#include "udp_module.hpp"

namespace quorvan::driver {

void UdpModuleEvents::record(DiagnosticEvent event) const {
  if (ring_ == nullptr) return;
  event.native_ms = std::max<std::uint64_t>(now_ms_(), 1);
  ring_->record(event);
}

void UdpModuleEvents::datagram(std::uint16_t kind, std::uint64_t scope, const UdpHeader* header,
                               std::uint32_t status, std::uint32_t detail,
                               const UdpEventRequest& made) const {
  DiagnosticEvent event;
  event.kind = kind;
  event.scope = scope;
  event.status = status;
  event.detail = detail;
  event.operation = made.operation;
  event.work_generation = made.work_generation;
  event.request = made.request;
  event.packet_count = made.packet_count;
  if (header != nullptr) {
    event.endpoint = header->endpoint;
    event.flow = header->flow;
    event.generation = header->flow_context_copy;
    event.endpoint_sequence = header->endpoint_sequence;
    event.flow_sequence = header->flow_context;
    event.capture_sequence = header->capture_sequence;
    event.compartment = header->compartment;
    event.interface_index = header->interface_index;
    event.subinterface_index = header->subinterface_index;
    event.payload_bytes = header->payload_length;
    event.local = header->local;
    event.remote = header->remote;
    event.physical_exit = header->physical_exit;
    event.policy = header->policy;
    event.target_index = header->target_index;
    event.target_flags = header->target_flags;
    event.local_port = header->local_port;
    event.remote_port = header->remote_port;
  }
  const bool observed = event.endpoint != 0 && event.flow != 0;
  event.observation_flags = (observed ? 1u : 0u) | (event.packet_count != 0 ? 2u : 0u);
  if (observed && header != nullptr) event.family = header->family;
  record(event);
}

void UdpModuleEvents::flow(std::uint16_t kind, std::uint64_t scope, const UdpFlowEvent& flow,
                           std::uint32_t status, std::uint32_t detail) const {
  DiagnosticEvent event;
  event.kind = kind;
  event.scope = scope;
  event.status = status;
  event.detail = detail;
  event.endpoint = flow.endpoint;
  event.flow = flow.flow;
  event.endpoint_sequence = flow.endpoint_sequence;
  event.flow_sequence = flow.context;
  const UdpTuple& tuple = *flow.tuple;
  event.local = tuple.local;
  event.remote = tuple.remote;
  event.local_port = tuple.local_port;
  event.remote_port = tuple.remote_port;
  event.compartment = tuple.compartment;
  event.interface_index = tuple.interface_index;
  event.subinterface_index = tuple.subinterface_index;
  if (flow.endpoint != 0 && flow.flow != 0) {
    event.observation_flags = 1;
    event.family = tuple.family;
  }
  record(event);
}

}  // namespace quorvan::driver
