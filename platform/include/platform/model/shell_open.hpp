#pragma once

// ShellExecuteW's "open" of a web address in the user's default browser. The desktop is a model
// under the machine root's "desktop" folder: each address opened is appended to "opened-urls",
// one a line, and nothing is started.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

// Only http and https addresses are opened; anything else is refused.
base::Status open_in_browser(std::string_view url);
std::vector<std::string> opened_urls();

}  // namespace quorvan::platform
