#pragma once

// The control plane's refusals as the route client knows them: a refused reply's body counts
// only when it is one of the fixed refusal texts, so no other text from the backend reaches the
// player or the route service.

#include <string_view>

namespace quorvan::route_rules {

inline constexpr std::string_view kRequestRefused = "request refused";

// The body trimmed of white space at both ends and matched exactly against the known texts;
// anything else, an empty body and one that is not UTF-8 included, is "request refused".
std::string_view control_plane_refusal_text(std::string_view body);

}  // namespace quorvan::route_rules
