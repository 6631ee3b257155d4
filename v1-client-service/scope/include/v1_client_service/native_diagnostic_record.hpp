#pragma once

// The JSON form of one record of the driver's diagnostic log, as a scope's diagnostic page
// carries it: one key per field, every key always present, addresses as arrays of 16 integers,
// and the keys in ascending byte order.

#include <array>
#include <cstdint>

#include "base/json/tree.hpp"
#include "driver/native_records.hpp"

namespace quorvan::v1_client_service {

// One driver log record as the service reads it: the driver's own event type, so the two sides
// share one field list.
using NativeDiagnosticRecord = driver::DiagnosticEvent;

// All 46 fields under their keys.
base::json::Tree native_diagnostic_record_json(const NativeDiagnosticRecord& record);

// The object a client's page holds: the record without the driver's work counters
// ("pending_work", "callbacks", "flows", "streams"), which say nothing about the client's scope.
base::json::Tree native_diagnostic_page_record(const NativeDiagnosticRecord& record);

}  // namespace quorvan::v1_client_service
