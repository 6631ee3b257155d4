#pragma once

// One approved full update: the installation proved to be the expected one, the approved setup
// program downloaded with the player's ticket, verified against the values this build carries,
// kept in a protected folder and started silently. No window and no message box: the exit code
// and, on failure, the reason on standard error are the whole report.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_launcher/full_update_download.hpp"

namespace quorvan::quorvan_launcher {

// Exactly 32 characters, each a digit or a lower-case letter from "a" to "f".
bool is_full_update_ticket(std::string_view text);

// The Updates folder of the ProgramData known folder; the install library's refusal as
// "protected update state refused: <kind>".
base::Result<std::filesystem::path> updates_directory();

// What a build accepts of a full update, all build settings: the committed bridge client's
// version, the two routing baselines (lower-case SHA-256 of "gen2-boundary.json"), the approved
// setup and the signer thumbprints (one, upper-case SHA-1) it must carry.
struct FullUpdateRelease {
  std::string bridge_client_version = "1.0.4";
  std::vector<std::string> routing_baselines;
  ApprovedSetup setup;
  std::vector<std::string> signer_thumbprints;
};
FullUpdateRelease compiled_full_update_release();

// "unexpected installed routing baseline" unless the SHA-256 of the installed
// "gen2-boundary.json" in the Updates folder is one of `baselines`.
base::Status check_routing_baseline(const std::filesystem::path& updates,
                                    std::span<const std::string> baselines);

// Success once the setup program has been started (not finished).
base::Status apply_full_update(std::string_view request, const FullUpdateRelease& release);

}  // namespace quorvan::quorvan_launcher
