#pragma once

#include <string_view>

namespace quorvan::api_types {

// 36 characters, lowercase hexadecimal digits with '-' exactly at offsets 8, 13, 18 and 23, and
// not the nil identifier.
inline bool is_canonical_nonnil_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (c != '-') return false;
      continue;
    }
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    if (!digit && !lower) return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

// A game's identifier: 1 to 64 bytes of lowercase ASCII letters, digits, '_' and '-'.
inline bool is_game_slug(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!fits) return false;
  }
  return true;
}

}  // namespace quorvan::api_types
