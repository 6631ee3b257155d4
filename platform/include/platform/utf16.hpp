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
// Bytes read as UTF-8, each byte of a sequence that is not UTF-8 becoming U+FFFD (as the
// system's own conversion of reported strings does), so any bytes can be shown as text.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvan::platform
