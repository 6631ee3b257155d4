#pragma once

// The short lower-case key rule.

#include <string_view>

namespace quorvan::v1_client_service {

// 1 to 16 bytes of a-z and 0-9.
bool is_short_lowercase_key(std::string_view text);

}  // namespace quorvan::v1_client_service
