#pragma once

// Unicode white space as the client trims it from texts it reads.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan::client_core {

// The text without Unicode white space at either end; the text is well-formed UTF-8.
std::string trim_unicode_white_space(std::string_view text);
// The byte length of the white-space character at `at`, or 0 when another character is there.
std::size_t unicode_white_space_at(std::string_view text, std::size_t at);

}  // namespace quorvan::client_core
