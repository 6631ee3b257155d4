#include "support/registry_text.hpp"

#include <string>

#include "platform/utf16.hpp"

namespace quorvan::quorvan_enrollment::test_support {

std::vector<std::uint8_t> registry_text(std::string_view text) {
  const std::u16string units = platform::utf16_from_utf8(text).value_or(std::u16string{});
  std::vector<std::uint8_t> out;
  for (char16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

}  // namespace quorvan::quorvan_enrollment::test_support
