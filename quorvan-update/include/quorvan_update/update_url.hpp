#pragma once

// Absolute http(s) addresses as the updater checks them: parsed the way browsers parse them
// (scheme and host lower-cased, a default port dropped, dot segments resolved), keeping every part
// a check may refuse: credentials, port, query and fragment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::quorvan_update {

struct UpdateUrl {
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/" at least for http(s)
  std::optional<std::string> query;
  std::optional<std::string> fragment;  // present even when empty ("…#")
  friend bool operator==(const UpdateUrl&, const UpdateUrl&) = default;
};

// The parser's own reasons: "relative URL without a base", "invalid scheme", "empty host",
// "invalid host", "invalid port number".
base::Result<UpdateUrl> parse_update_url(std::string_view text);

// The address written back: scheme, credentials, host, port, path, query and fragment.
std::string format_update_url(const UpdateUrl& url);

// `name`, a file name without slashes, beside the last slash of the base's path; the base's query
// and fragment are dropped.
UpdateUrl resolve_file_name(const UpdateUrl& base, std::string_view name);

}  // namespace quorvan::quorvan_update
