#pragma once

// The driver's UDP status sample of a scope, kept in the scope's route journal: refreshed at
// most every 10 s, or at once when forced (a self-stop report wants it fresh). Blocking: run it
// on the blocking pool.

#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

void refresh_native_udp_sample(Gen2Scope& scope, bool force);

}  // namespace quorvan::v1_client_service
