#pragma once

// A text as a registry string value holds it: UTF-16 little-endian with its terminating zero.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvan::quorvan_enrollment::test_support {

std::vector<std::uint8_t> registry_text(std::string_view text);

}  // namespace quorvan::quorvan_enrollment::test_support
