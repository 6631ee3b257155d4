#pragma once

// One approved full update: the installation proved to be the expected one, the approved setup
// program downloaded with the player's ticket, verified against the values this build carries,
// kept in a protected folder and started silently. No window and no message box: the exit code
// and, on failure, the reason on standard error are the whole report.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::quorvan_launcher {

// Exactly 32 characters, each a digit or a lower-case letter from "a" to "f".
bool is_full_update_ticket(std::string_view text);

// The Updates folder of the ProgramData known folder; the install library's refusal as
// "protected update state refused: <kind>".
base::Result<std::filesystem::path> updates_directory();

// Success once the setup program has been started (not finished).
base::Status apply_full_update(std::string_view request);

}  // namespace quorvan::quorvan_launcher
