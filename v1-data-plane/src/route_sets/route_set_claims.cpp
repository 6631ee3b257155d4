#include "v1_data_plane/route_sets/route_set_claims.hpp"

#include <algorithm>

#include "v1_data_plane/exe_name.hpp"

namespace quorvan::v1_data_plane {

namespace {
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class Allowed>
bool all_of_length(std::string_view text, std::size_t low, std::size_t high, Allowed allowed) {
  return text.size() >= low && text.size() <= high &&
         std::all_of(text.begin(), text.end(), allowed);
}

bool id_char(char c) { return ascii_alnum(c) || c == '-'; }
bool any_char(char) { return true; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
}  // namespace

bool is_relay_id(std::string_view text) { return all_of_length(text, 1, 64, id_char); }

base::Status validate_route_claims(const api_types::V1RouteClaims& claims) {
  if (claims.version != 2) return base::fail("unsupported ticket version");
  if (!all_of_length(claims.session_id, 1, 128, id_char)) return base::fail("invalid session ID");
  if (!all_of_length(claims.session_group, 16, 64, id_char)) {
    return base::fail("invalid session group");
  }
  if (!all_of_length(claims.matchers_sha256, 64, 64, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return base::fail("invalid process matcher digest");
  }
  if (!all_of_length(claims.account_id, 1, 128, any_char)) return base::fail("invalid account ID");
  if (!all_of_length(claims.device_id, 1, 128, any_char)) return base::fail("invalid device ID");
  const auto& names = claims.executable_basenames;
  bool names_ok = !names.empty() && names.size() <= 8 &&
                  std::all_of(names.begin(), names.end(),
                              [](const std::string& name) { return is_exe_basename(name); });
  for (std::size_t i = 0; names_ok && i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (equal_ignoring_ascii_case(names[i], names[j])) names_ok = false;
    }
  }
  if (!names_ok) return base::fail("invalid selected executables");
  if (!all_of_length(claims.game_slug, 1, 64, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      })) {
    return base::fail("invalid game slug");
  }
  if (!all_of_length(claims.logical_route, 1, 128, any_char)) {
    return base::fail("invalid logical route");
  }
  if (claims.path.empty() || claims.path.size() > 8) {
    return base::fail("invalid physical path length");
  }
  for (const auto& relay : claims.path) {
    if (!is_relay_id(relay)) return base::fail("invalid physical relay ID");
  }
  for (std::size_t i = 0; i < claims.path.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (claims.path[i] == claims.path[j]) return base::fail("physical path repeats a relay");
    }
  }
  if (claims.expires_at <= claims.issued_at || claims.expires_at - claims.issued_at > 300) {
    return base::fail("ticket lifetime too long");
  }
  return {};
}

bool command_line_contains_all(const std::vector<std::string>& tokens,
                               std::string_view lowered_command_line) {
  for (auto token : tokens) {
    std::transform(token.begin(), token.end(), token.begin(), ascii_lower);
    if (lowered_command_line.find(token) == std::string_view::npos) return false;
  }
  return true;
}

std::string normalize_matcher_path(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = c == '/' ? '\\' : ascii_lower(c);
  return out;
}

}  // namespace quorvan::v1_data_plane
