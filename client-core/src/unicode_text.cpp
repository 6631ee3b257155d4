#include "client_core/unicode_text.hpp"

#include <cstddef>
#include <optional>

namespace quorvan::client_core {

namespace {

// Decodes one UTF-8 scalar at `i`, or none for a byte that starts no well-formed sequence.
std::optional<char32_t> scalar_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (i + length > text.size()) return std::nullopt;
  char32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  }
  return code;
}

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 1;
    auto c = scalar_at(text, begin, length);
    if (!c || !unicode_white_space(*c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 1;
    auto c = scalar_at(text, start, length);
    if (!c || !unicode_white_space(*c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::size_t unicode_white_space_at(std::string_view text, std::size_t at) {
  std::size_t length = 1;
  auto c = scalar_at(text, at, length);
  return c && unicode_white_space(*c) ? length : 0;
}

}  // namespace quorvan::client_core
