/*
 * Splits an absolute URL into its parts, tidies them and puts them back together. Parsing runs
 * from left to right over a cleaned copy: scheme, credentials, host and port, then fragment, query
 * and path. Scheme and host come out in lower case, a default port is left unset and dot segments
 * are resolved, so equal addresses written differently mostly compare alike. The scheme is not
 * judged here, so callers that need https must test for it. resolve_file_name relies on the
 * leading slash that path normalisation leaves.
 */
#include "quorvan_update/update_url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace quorvan::quorvan_update {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr std::array<SpecialScheme, 5> kSpecialSchemes = {{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The comparison is exact, so the scheme must already be in lower case. Null means a scheme
// without a default port or backslash handling.
const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// Leading and trailing C0 controls and spaces go, and tabs and line ends anywhere.
std::string cleaned(std::string_view text) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool forbidden_host_character(char c) {
  // The explicit length keeps the leading NUL in the set; without it the view would end at once
  // and be empty.
  constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
         kForbidden.find(c) != std::string_view::npos;
}

// Percent-encoded dots count as dots, so "%2E" cannot carry a dot segment past the normalisation.
bool single_dot(std::string_view segment) {
  return segment == "." || lowered(segment) == "%2e";
}
bool double_dot(std::string_view segment) {
  const std::string s = lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Dot segments resolved; the path keeps its leading slash.
std::string normalized_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t at = 1;  // past the leading slash
  bool ends_in_directory = false;
  // The bound includes the end itself, so the trailing slash of "/a/b/" yields one last empty
  // segment and is written back.
  while (at <= path.size()) {
    const std::size_t next = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, next - at);
    const bool last = next == path.size();
    if (double_dot(segment)) {
      // A double dot at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      ends_in_directory = last;
    } else if (single_dot(segment)) {
      ends_in_directory = last;
    } else {
      kept.push_back(segment);
      ends_in_directory = false;
    }
    at = next + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    out += '/';
    out.append(segment);
  }
  if (ends_in_directory || out.empty()) out += '/';
  return out;
}

// An empty optional means the default port, whether none was written or the default was spelled
// out: for https, "443" gives none and "8443" gives 8443.
base::Result<std::optional<std::uint16_t>> parse_port(std::string_view text,
                                                      std::uint16_t default_port) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  if (!std::all_of(text.begin(), text.end(), is_digit)) return base::fail("invalid port number");
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit stops a long run of digits before the 32-bit value can overflow.
    if (value > 65535) return base::fail("invalid port number");
  }
  if (value == default_port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

// For example, scheme "HTTPS", authority "Host:443" and the rest "/a/../m.json?v=1#x" give
// "https", "host", no port, "/m.json", "v=1" and "x". The views used below point into the cleaned
// local text, so each part is copied into a string before it is returned.
base::Result<UpdateUrl> parse_update_url(std::string_view input) {
  const std::string text = cleaned(input);
  std::string_view rest = text;
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front())) {
    return base::fail("relative URL without a base");
  }
  for (char c : rest.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return base::fail("relative URL without a base");
    }
  }
  UpdateUrl url;
  url.scheme = lowered(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const SpecialScheme* special = special_scheme(url.scheme);
  // Schemes from the table accept a backslash wherever a slash may stand, so the host ends at
  // either of them.
  const auto is_slash = [special](char c) { return c == '/' || (special != nullptr && c == '\\'); };
  if (special == nullptr) {
    // Another scheme keeps its text as an opaque path; only https is ever accepted afterwards.
    if (!rest.starts_with("//")) {
      url.path = std::string(rest);
      return url;
    }
  }
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end]) &&
         rest[authority_end] != '?' && rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  // The last at sign divides credentials from host, so "a@b@host" has the user name "a@b" and the
  // host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon splits name and password, so later colons stay in the password. Without a
    // colon the whole text is the name and the password stays unset, which differs from an empty
    // one.
    const auto split = credentials.find(':');
    url.username = std::string(credentials.substr(0, split));
    if (split != std::string_view::npos) url.password = std::string(credentials.substr(split + 1));
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host contains colons of its own, so the port is looked for after the closing
  // bracket: "[::1]:8443" gives "[::1]" and "8443".
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("invalid host");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("invalid host");
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return base::fail("empty host");
  if (!host.starts_with("[")) {
    for (char c : host) {
      // Names outside ASCII would need their IDNA form, which no download host has.
      if (forbidden_host_character(c) || static_cast<unsigned char>(c) >= 0x80) {
        return base::fail("invalid host");
      }
    }
  }
  url.host = lowered(host);
  auto parsed_port = parse_port(port, special != nullptr ? special->default_port : 0);
  if (!parsed_port.ok()) return base::fail(parsed_port.error());
  url.port = parsed_port.value();

  // The fragment is cut off before the query because a question mark after the hash belongs to the
  // fragment: "/p#a?b" has the fragment "a?b" and no query.
  const auto fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    url.fragment = std::string(rest.substr(fragment_at + 1));
    rest = rest.substr(0, fragment_at);
  }
  const auto query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    url.query = std::string(rest.substr(query_at + 1));
    rest = rest.substr(0, query_at);
  }
  std::string path(rest);
  // Done after the query is split off, so backslashes inside the query stay as written.
  if (special != nullptr) std::replace(path.begin(), path.end(), '\\', '/');
  url.path = normalized_path(path.empty() ? std::string_view("/") : std::string_view(path));
  return url;
}

std::string format_update_url(const UpdateUrl& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || url.password) {
    out += url.username;
    // A password that is set but empty still writes its colon, which keeps it distinct from one
    // that is absent.
    if (url.password) out += ":" + *url.password;
    out += '@';
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// Swaps the last path segment for the name: "/rel/latest.json" with "a.exe" gives "/rel/a.exe".
// Scheme, credentials, host and port are kept, and the name is appended as it stands, without
// encoding or dot resolution.
UpdateUrl resolve_file_name(const UpdateUrl& base, std::string_view name) {
  UpdateUrl resolved = base;
  resolved.path = base.path.substr(0, base.path.rfind('/') + 1) + std::string(name);
  resolved.query.reset();
  resolved.fragment.reset();
  return resolved;
}

}  // namespace quorvan::quorvan_update
