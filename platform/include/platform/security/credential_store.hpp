#pragma once

// The signed-in user's generic credentials (a target name and a user name with a secret), as the
// system's credential manager keeps them. Here each entry is one file of mode 0600 in the user's
// profile under the machine root ("<root>/Users/<uid>/Credentials"), its secret sealed under the
// user's own protection key with the target and user bound in; no secret byte is stored in the
// clear.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform {

// The entry's secret; none when the entry does not exist. Every other failure (no machine root,
// an unreadable or altered entry, the user's key) is an error: absent is never a failure in
// disguise.
base::Result<std::optional<std::string>> read_generic_credential(std::string_view target,
                                                                 std::string_view user);
// Creates or replaces the entry whole.
base::Status write_generic_credential(std::string_view target, std::string_view user,
                                      std::string_view secret);
// Removing an entry that does not exist succeeds.
base::Status delete_generic_credential(std::string_view target, std::string_view user);

}  // namespace quorvan::platform
