#pragma once

// Unicode white space as the client trims it from texts it reads.

#include <string>
#include <string_view>

namespace quorvan::client_core {

// The text without Unicode white space at either end; the text is well-formed UTF-8.
std::string trim_unicode_white_space(std::string_view text);

}  // namespace quorvan::client_core
