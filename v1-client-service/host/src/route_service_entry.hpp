#pragma once

// The program entry of QuorvanGen2RouteService: chooses its road from the command line (the
// offline checks, the location-index check, the production run under the service manager, or
// the development entry) and turns the road's result into the exit code.

#include <chrono>
#include <ostream>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/processes/process_memory.hpp"
#include "v1_client_service/location_index.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_data_plane/configuration/offline_checks.hpp"

namespace quorvan::v1_client_service {

// `arguments` is the whole argument list, the program path first. Results go to `out`.
base::Result<void, ServiceError> route_service_entry(std::span<const std::string> arguments,
                                                     std::ostream& out);
// The same with the offline checks run against the given anchor and clock; results go to the
// context's output stream.
base::Result<void, ServiceError> route_service_entry(
    std::span<const std::string> arguments, const v1_data_plane::OfflineCheckContext& checks);

// Exit code 0 on success; otherwise 1 and "Error: " with the message, then a blank line,
// "Caused by:" and each cause indented on its own line, to `err`.
int finish_route_service_entry(const base::Result<void, ServiceError>& result, std::ostream& err);

// The location-index check against a given index.
using LocationIndexSource = const LocationIndexState& (*)();
base::Result<void, ServiceError> run_location_index_check(LocationIndexSource index,
                                                          std::ostream& out);

// A duration in the largest of s, ms, µs and ns whose integer part is not zero, with the
// fractional digits down to the nanosecond, trailing zeros dropped ("84.20713ms").
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// "working set W MiB, peak working set P MiB, private V MiB", or "memory counters unavailable".
std::string format_memory_text(
    const base::Result<platform::ProcessMemoryCountersEx, platform::Win32Error>& counters);

}  // namespace quorvan::v1_client_service
