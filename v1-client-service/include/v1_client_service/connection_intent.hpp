#pragma once

// Connection intent numbers, comparable between the machine's processes because they are taken
// from the machine-wide high-resolution counter, and the short lower-case key rule.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kIntentCounterUnavailable =
    "connection intent counter unavailable";
inline constexpr std::string_view kInvalidIntentCounter = "invalid connection intent counter";

// The counter's reading; none when it cannot be read. Tests give their own.
using PerformanceCounter = std::optional<std::int64_t> (*)();

// The counter plus 2, or "connection intent counter unavailable" / "invalid connection intent
// counter" (a reading of 0 or less).
base::Result<std::int64_t> next_connection_intent_number(PerformanceCounter counter = nullptr);

// 1 to 16 bytes of a-z and 0-9.
bool is_short_lowercase_key(std::string_view text);

}  // namespace quorvan::v1_client_service
