#pragma once

#include <string>
#include <string_view>

namespace quorvan::base::json {

// Lays compact JSON out for people: two spaces per level, each member or element on its own line
// and ": " after a key; empty containers stay "{}" and "[]"; no line end after the last bracket.
std::string indent_compact_json(std::string_view compact);

}  // namespace quorvan::base::json
