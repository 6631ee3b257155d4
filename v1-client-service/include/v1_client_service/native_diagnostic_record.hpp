#pragma once

// The JSON form of one record of the driver's diagnostic log, as a scope's diagnostic page
// carries it: one key per field, every key always present, addresses as arrays of 16 integers,
// and the keys in ascending byte order.

#include <array>
#include <cstdint>

#include "base/json/tree.hpp"

namespace quorvan::v1_client_service {

// The service's copy of one driver log record; the values are the driver's, unchanged.
struct NativeDiagnosticRecord {
  using Address = std::array<std::uint8_t, 16>;

  std::uint64_t sequence = 0;
  std::uint64_t native_ms = 0;
  std::uint64_t scope = 0;
  std::uint64_t candidate = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t flow = 0;
  std::uint64_t filter = 0;
  std::uint64_t generation = 0;
  std::uint32_t metadata = 0;
  std::uint32_t role = 0;
  std::uint32_t callout = 0;
  std::uint16_t layer = 0;
  std::uint16_t kind = 0;
  std::uint32_t status = 0;
  std::uint32_t action_before = 0;
  std::uint32_t action_after = 0;
  std::uint32_t rights_before = 0;
  std::uint32_t rights_after = 0;
  std::uint32_t detail = 0;
  std::uint32_t pending_work = 0;
  std::uint32_t callbacks = 0;
  std::uint32_t flows = 0;
  std::uint32_t streams = 0;
  std::uint64_t endpoint_sequence = 0;
  std::uint64_t flow_sequence = 0;
  std::uint64_t capture_sequence = 0;
  std::uint32_t compartment = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t subinterface_index = 0;
  std::uint32_t payload_bytes = 0;
  Address local{};
  Address remote{};
  Address physical_exit{};
  std::uint64_t policy = 0;
  std::uint32_t target_index = 0;
  std::uint32_t target_flags = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t operation = 0;
  std::uint64_t work_generation = 0;
  std::uint64_t request = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t observation_flags = 0;
  std::uint32_t family = 0;
  Address redirect_remote{};
  std::uint16_t redirect_port = 0;
};

// All 46 fields under their keys.
base::json::Tree native_diagnostic_record_json(const NativeDiagnosticRecord& record);

// The object a client's page holds: the record without the driver's work counters
// ("pending_work", "callbacks", "flows", "streams"), which say nothing about the client's scope.
base::json::Tree native_diagnostic_page_record(const NativeDiagnosticRecord& record);

}  // namespace quorvan::v1_client_service
