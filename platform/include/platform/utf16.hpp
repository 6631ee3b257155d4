#pragma once

// Conversions between the system's UTF-16 texts and this code base's UTF-8 texts.

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::platform {

// Strict: an unpaired surrogate gives nothing.
std::optional<std::string> utf8_from_utf16(std::u16string_view text);
// Each unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16_lossy(std::u16string_view text);
// Strict: text that is not well-formed UTF-8 gives nothing.
std::optional<std::u16string> utf16_from_utf8(std::string_view text);

}  // namespace quorvan::platform
