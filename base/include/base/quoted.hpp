#pragma once

#include <string>
#include <string_view>

namespace quorvan::base {

// The text in double quotes with its quotes and backslashes escaped: how error descriptions show
// a text they carry.
std::string quoted(std::string_view text);

}  // namespace quorvan::base
