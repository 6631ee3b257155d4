#pragma once

// Start with Windows for the window: only the installed copy (under the Program Files folder) is
// ever registered; a copy run from anywhere else cannot turn it on. Each returns nothing or the
// short text the caller shows.

#include <string_view>

#include "base/result.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kNotInstalledCopy =
    "it can be turned on once Quorvan is installed";

base::Status set_start_with_windows(bool enabled);
// The pass at each start of the installed client: on, the value is written again (which repairs
// it); off, a value that is not the installed command is deleted.
base::Status sync_start_with_windows(bool enabled);

}  // namespace quorvan::client_gui
