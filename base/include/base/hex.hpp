#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::base {

// Lowercase hexadecimal text of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal text (either letter case); refuses odd lengths and other characters.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// A code as event texts write it: "0x" and `digits` lower-case hexadecimal digits (more when the
// value needs them), or "none" when there is no code.
std::string hex_or_none(const std::optional<std::uint32_t>& value, int digits = 8);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes standard padded base64; refuses other alphabets, bad padding and stray characters.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvan::base
