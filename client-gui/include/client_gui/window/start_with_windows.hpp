#pragma once

// Start with Windows for the window: only the installed copy (under the Program Files folder) is
// ever registered; a copy run from anywhere else cannot turn it on. Each returns nothing or the
// short text the caller shows.

#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "client_gui/view_state.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kNotInstalledCopy =
    "it can be turned on once Quorvan is installed";

base::Status set_start_with_windows(bool enabled);
// The pass at each start of the installed client: on, the value is written again (which repairs
// it); off, a value that is not the installed command is deleted.
base::Status sync_start_with_windows(bool enabled);

// The first start of the installed client turns the preference on, once, unless a newer
// version's settings make them read-only here.
void apply_start_with_windows_default(ViewState& state);
// The player flipped the switch (the view already holds the new value): the entry follows it, or
// the switch goes back and the page says why.
using StartWithWindowsSetter = std::function<base::Status(bool)>;
void apply_start_with_windows_toggle(ViewState& state, bool on, const StartWithWindowsSetter& set);

}  // namespace quorvan::client_gui
