#pragma once

#include <string_view>

namespace quorvan::v1_data_plane {

// True when `text` is a plain executable base name: 5 to 128 bytes, ending in ".exe" (ASCII case
// ignored), made of ASCII letters, digits, spaces, ".", "_" and "-", not starting with a space or
// ".", not ending with a space and without two spaces in a row.
bool is_exe_basename(std::string_view text);

}  // namespace quorvan::v1_data_plane
