#pragma once

// Connection intent orders: numbers that tell a newer connection intent from an older one, also
// between the machine's processes. Each is a reading of the machine-wide counter taken under a
// machine-wide mutex, past every number handed out before through that mutex.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kConnectionIntentMutexName =
    "Global\\Quorvan-V1-Connection-Intent-Order";
// Authenticated users may wait on the mutex and release it; the system and administrators have
// full access.
inline constexpr std::string_view kConnectionIntentMutexSecurity =
    "D:(A;;0x00100001;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)";

inline constexpr std::string_view kIntentCounterUnavailable =
    "connection intent counter unavailable";
inline constexpr std::string_view kInvalidIntentCounter = "invalid connection intent counter";
inline constexpr std::string_view kIntentOrderingBusy =
    "connection intent ordering busy or unavailable";
inline constexpr std::string_view kIntentCounterStuck = "connection intent counter did not advance";

// The counter's reading; none when it cannot be read. Tests give their own.
using PerformanceCounter = std::optional<std::int64_t> (*)();

// Blocking: waits up to 3 s for the machine-wide mutex, then up to 100 ms for the counter to
// pass its first reading by more than 2. A reading of 0 or less (or one the counter can never
// pass) is "invalid connection intent counter".
base::Result<std::int64_t> next_connection_intent_order(PerformanceCounter counter = nullptr);

}  // namespace quorvan::client_core
