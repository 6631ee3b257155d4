#include "route_rules/refusal_texts.hpp"

#include <algorithm>
#include <array>

namespace quorvan::route_rules {

namespace {

constexpr std::array<std::string_view, 20> kKnownRefusals = {
    "exit relay required",
    "session exit changed",
    "that exit is excluded",
    "no better same-exit path",
    "that exit is at capacity",
    "primary is not established",
    "invalid routing preferences",
    "unknown or expired route set",
    "no reliable path to that exit",
    "too many pending session groups",
    "session identity or exit changed",
    "the pinned exit is also excluded",
    "no reliable path to the same exit",
    "route protocol changed; reconnect",
    "this game is pinned to another exit",
    "no reliable path to the session exit",
    "no diverse same-exit standby available",
    "too many exit groups in this route set",
    "session group is not part of this route set",
    "route set authority expired or revoked; reconnect",
};

// The UTF-8 forms of the white space characters beyond ASCII (U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white space character `text` starts (front) or ends (back) with; 0 for none.
std::size_t space_at(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (ascii_space(front ? text.front() : text.back())) return 1;
  for (auto space : kWideSpaces) {
    if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view control_plane_refusal_text(std::string_view body) {
  // Every known text is ASCII, so a body that is not UTF-8 can only match once its invalid
  // bytes are gone, which trimming white space never does.
  while (const auto n = space_at(body, true)) body.remove_prefix(n);
  while (const auto n = space_at(body, false)) body.remove_suffix(n);
  const auto known = std::find(kKnownRefusals.begin(), kKnownRefusals.end(), body);
  return known != kKnownRefusals.end() ? *known : kRequestRefused;
}

}  // namespace quorvan::route_rules
