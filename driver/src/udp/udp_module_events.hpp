#pragma once

// The UDP module's diagnostic events in the coordinator's ring, each stamped with the module's
// clock: a datagram's event made from its record header and what the request that made it names,
// a flow's from the flow's numbers and tuple. Without a ring nothing is recorded.

#include <cstdint>
#include <functional>

#include "diagnostics_ring.hpp"
#include "driver/udp_records.hpp"

namespace quorvan::driver {

struct UdpTuple;

// What a diagnostic event made from a record header names of the request that made it: its
// function, sequence and id.
struct UdpEventRequest {
  std::uint32_t operation = 0;
  std::uint64_t work_generation = 0;
  std::uint64_t request = 0;
  std::uint32_t packet_count = 0;
};

// A flow as its event names it.
struct UdpFlowEvent {
  std::uint64_t endpoint = 0;
  std::uint64_t flow = 0;
  std::uint64_t endpoint_sequence = 0;
  std::uint64_t context = 0;
  const UdpTuple* tuple = nullptr;
};

class UdpModuleEvents {
 public:
  UdpModuleEvents(DiagnosticsRing* ring, std::function<std::uint64_t()> now_ms)
      : ring_(ring), now_ms_(std::move(now_ms)) {}

  // Records an event, stamped with the module's clock.
  void record(DiagnosticEvent event) const;
  // One event of the module: a capture (18), a refusal or discard (19), a finished read (20),
  // select (21) or inject (25), an injection call (22), its completion (23), the receive check of
  // an injected datagram (24), a fence (26), a flow's deletion (27), a connect decision (29), an
  // association (30) and a decline (32).
  void datagram(std::uint16_t kind, std::uint64_t scope, const UdpHeader* header,
                std::uint32_t status, std::uint32_t detail,
                const UdpEventRequest& made = {}) const;
  // A flow's event: the scope and the flow's fields, its tuple's among them.
  void flow(std::uint16_t kind, std::uint64_t scope, const UdpFlowEvent& flow,
            std::uint32_t status, std::uint32_t detail) const;

 private:
  DiagnosticsRing* ring_;
  std::function<std::uint64_t()> now_ms_;
};

}  // namespace quorvan::driver
