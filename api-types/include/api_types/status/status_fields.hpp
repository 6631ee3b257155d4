/*
 * Turns a JSON key into a small number that a record reader can branch on, and reads nested
 * records that may be null. One template searches a record's key table, and the named inline
 * functions only fix the record type for it. The optional readers work the same way: one template
 * hands over to the Codec for std::optional, and a macro stamps out a named function for each
 * record. Nothing here keeps state between calls.
 */
#pragma once

// Which field of a status record a key names: the field's declaration position, or the record's
// field count (skip the value) for any other key. The positions are those of the records' own
// field tables, compared byte for byte.

#include <cstdint>
#include <optional>
#include <string_view>

#include "api_types/backend/relay_probe.hpp"
#include "api_types/backend/route_estimate.hpp"
#include "api_types/status/service_status.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

// Searches the keys in table order and compares the whole key, so case and spaces count. For
// V1DriverDiagnostics "armed" gives 0, "pending_reads" gives 18, and "Armed" gives 24, the field
// count.
template <class T>
std::uint8_t match_record_field(std::string_view key) {
  using C = base::json::Codec<T>;
  // The count itself is returned for an unknown key, so it has to fit too: 255 fields is the
  // limit. With 256 the cast would wrap to 0 and an unknown key would pass for the first field.
  static_assert(C::kFieldCount < 256, "a field position fits in one byte");
  for (std::size_t i = 0; i < C::kFieldCount; ++i) {
    // No memory of earlier keys: a key that occurs twice in the text gives the same position
    // twice, and noticing that is up to the caller.
    if (C::kKeys[i] == key) return static_cast<std::uint8_t>(i);
  }
  // This value grows with each field added to the record, so compare with the field count and not
  // with a fixed number.
  return static_cast<std::uint8_t>(C::kFieldCount);
}

inline std::uint8_t match_v1_service_status_field(std::string_view key) {
  return match_record_field<V1ServiceStatus>(key);
}
// Knows the outer keys only: "driver" gives 12, but the driver's own "armed" gives 37, the unknown
// result here.
inline std::uint8_t match_v1_service_diagnostics_field(std::string_view key) {
  return match_record_field<V1ServiceDiagnostics>(key);
}
inline std::uint8_t match_v1_driver_diagnostics_field(std::string_view key) {
  return match_record_field<V1DriverDiagnostics>(key);
}
inline std::uint8_t match_v1_udp_drop_reasons_field(std::string_view key) {
  return match_record_field<V1UdpDropReasons>(key);
}
inline std::uint8_t match_v1_ticket_time_status_field(std::string_view key) {
  return match_record_field<V1TicketTimeStatus>(key);
}
inline std::uint8_t match_v1_watch_status_field(std::string_view key) {
  return match_record_field<V1WatchStatus>(key);
}
inline std::uint8_t match_v1_route_set_status_field(std::string_view key) {
  return match_record_field<V1RouteSetStatus>(key);
}
inline std::uint8_t match_v1_route_preparation_field(std::string_view key) {
  return match_record_field<V1RoutePreparation>(key);
}
inline std::uint8_t match_v1_exit_group_status_field(std::string_view key) {
  return match_record_field<V1ExitGroupStatus>(key);
}
inline std::uint8_t match_v1_destination_status_field(std::string_view key) {
  return match_record_field<V1DestinationStatus>(key);
}
inline std::uint8_t match_v1_multipath_status_field(std::string_view key) {
  return match_record_field<V1MultipathStatus>(key);
}
inline std::uint8_t match_v1_path_status_field(std::string_view key) {
  return match_record_field<V1PathStatus>(key);
}
inline std::uint8_t match_physical_relay_probe_target_field(std::string_view key) {
  return match_record_field<PhysicalRelayProbeTarget>(key);
}
inline std::uint8_t match_route_estimate_response_field(std::string_view key) {
  return match_record_field<RouteEstimateResponse>(key);
}

// The optional nested records of the status family, read from the reader's position: a literal
// null (exactly) is none, anything else is read as the record; the enclosing record's reader
// leaves a missing key at none itself.
template <class T>
base::json::ReadStatus read_optional_record(base::json::TextReader& r, std::optional<T>& out) {
  return base::json::Codec<std::optional<T>>::read(r, out);
}

// The expansion is a complete inline function, so its uses take no semicolon, and the header can
// be included in several source files.
#define QUORVAN_OPTIONAL_STATUS_READER(name, Record)                                      \
  inline base::json::ReadStatus name(base::json::TextReader& r, std::optional<Record>& out) { \
    return read_optional_record(r, out);                                                    \
  }
// Each record named here needs its RecordTraits visible above. V1StartLease skips unknown keys by
// its own table, whereas V1TicketTimeStatus refuses them under the service's rules.
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_service_diagnostics_json, V1ServiceDiagnostics)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_multipath_status_json, V1MultipathStatus)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_route_set_status_json, V1RouteSetStatus)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_ticket_time_status_json, V1TicketTimeStatus)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_start_lease_json, V1StartLease)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_watch_status_json, V1WatchStatus)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_driver_diagnostics_json, V1DriverDiagnostics)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_ticket_time_refusal_json, V1TicketTimeRefusal)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_ticket_time_accepted_json, V1TicketTimeAccepted)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_route_preparation_json, V1RoutePreparation)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_group_setup_json, V1GroupSetup)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_first_contact_json, V1FirstContact)
QUORVAN_OPTIONAL_STATUS_READER(read_optional_v1_path_request_json, V1PathRequest)
#undef QUORVAN_OPTIONAL_STATUS_READER

}  // namespace quorvan::api_types
