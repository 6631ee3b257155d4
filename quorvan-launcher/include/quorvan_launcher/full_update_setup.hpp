#pragma once

// The verified setup of a full update kept in the protected folder "Quorvan-FullUpdates" beside
// the product's ProgramData folder and started from there: written through
// "Quorvan-Setup.pending" and renamed to "Quorvan-Setup-<sha256>.exe" (a kept file of that name
// is used as it stands), read back and verified again, its signer checked, and started silently
// unless a listed game runs. The kept file stays open, shared for reading only, until the setup
// process exists.

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_launcher/full_update_download.hpp"

namespace quorvan::quorvan_launcher {

inline constexpr std::string_view kFullUpdatesFolder = "Quorvan-FullUpdates";
inline constexpr std::string_view kPendingSetup = "Quorvan-Setup.pending";

// A full update does not start while one of these runs (names compared ignoring ASCII case).
inline constexpr std::string_view kDeferringGames[] = {"Tolvar.exe", "RustClient.exe", "Rust.exe",
                                                       "Zilo.exe", "Varnholt.exe"};

// "Quorvan-Setup-" + the approved digest + ".exe".
std::string kept_setup_name(const ApprovedSetup& approved);

// Keeps `setup` (already verified) and starts it with "/SILENT", "/NORESTART",
// "/REPLACEEARLIER=1" in the folder, not waiting for it. The install library's refusals read
// "protected update state refused: <kind>"; the signer check's own texts; "a game is open,
// update deferred" when a listed game runs or the processes cannot be listed. A setup this run
// wrote and its checks then refused is removed again; a kept file found there is left as it is.
base::Status keep_and_start_setup(const std::string& setup, const ApprovedSetup& approved,
                                  std::span<const std::string> signer_thumbprints);

}  // namespace quorvan::quorvan_launcher
