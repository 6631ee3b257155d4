#pragma once

// The driver's UDP status sample of a scope, kept in the scope's route journal: refreshed at
// most every 10 s, or at once when forced (a self-stop report wants it fresh). Blocking: run it
// on the blocking pool.

#include <optional>

#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

// The driver's UDP status record of the scope: the fence reason its slot in the driver's drain
// snapshot carries. None without a UDP channel, when the scope has no slot there (it is not
// fenced, or its drain has finished) or when the query fails. The UDP native lock is held only
// to take the channel.
std::optional<DriverFenceRecord> query_native_udp_scope_status(Gen2Scope& scope);

void refresh_native_udp_sample(Gen2Scope& scope, bool force);

}  // namespace quorvan::v1_client_service
