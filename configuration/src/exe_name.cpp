#include "v1_data_plane/exe_name.hpp"

namespace quorvan::v1_data_plane {

namespace {

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool allowed_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

bool is_exe_basename(std::string_view text) {
  if (text.size() < 5 || text.size() > 128) return false;
  std::string_view suffix = text.substr(text.size() - 4);
  static constexpr std::string_view kExe = ".exe";
  for (std::size_t i = 0; i < 4; ++i) {
    if (lower_ascii(suffix[i]) != kExe[i]) return false;
  }
  if (text.front() == ' ' || text.front() == '.' || text.back() == ' ') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!allowed_byte(text[i])) return false;
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') return false;
  }
  return true;
}

}  // namespace quorvan::v1_data_plane
