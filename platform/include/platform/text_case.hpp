#pragma once

// Texts lower-cased as the system lower-cases a path to compare it.

#include <string>
#include <string_view>

namespace quorvan::platform {

// The bytes read as UTF-8 (each byte of a sequence that is not UTF-8 becoming U+FFFD), then
// lower-cased by the full Unicode case mapping, one code point at a time.
std::string utf8_lower_lossy(std::string_view bytes);

}  // namespace quorvan::platform
