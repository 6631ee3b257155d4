#pragma once

// Crash-safety proofs: a test process (usually a forked child) arms a stop after its n-th
// durable write, and every writer that makes bytes durable reports each write here. When the
// count is reached the process ends at once with kWriteStopExitCode, as a power cut would leave
// it: nothing after that write runs.

#include <cstddef>

namespace quorvan::platform {

inline constexpr int kWriteStopExitCode = 86;

// 0 disarms. Affects only the calling process.
void arm_write_stop(std::size_t nth_write);

// Called by writers after a write has been flushed.
void passed_durable_write();

}  // namespace quorvan::platform
