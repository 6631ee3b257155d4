#pragma once

// The uninstaller the Apps list starts: it proves that it is the installed copy, elevates by
// starting that copy again through the elevation prompt, keeps the user's RunOnce continuation so
// that a removal which needs a restart goes on at the next sign-in, and hands the removal to the
// recovery tool. Its exit code is the removal's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::uninstaller {

using migration::MigrationError;

// The exit code of a command line that is not one of the four accepted.
inline constexpr int kRefusedCommandLine = 2;

struct UninstallerOptions {
  bool elevated = false;       // started by the uninstaller's own elevated relaunch
  bool after_restart = false;  // continues an earlier removal after a sign-in
  friend bool operator==(const UninstallerOptions&, const UninstallerOptions&) = default;
};

// None, "--after-restart", "--elevated", or "--elevated" "--after-restart", matched byte for
// byte and in that order; none for anything else.
std::optional<UninstallerOptions> parse_uninstaller_arguments(std::span<const std::string> arguments);

// The last member of the installed release record, which must be the uninstaller.
struct UninstallerMember {
  std::uint64_t bytes = 0;
  migration::Digest32 sha256{};
  migration::Digest32 signer{};
};
// The record the install store names, read from the protected Gen2 folder and trusted through
// that digest; schema 3 whose last member is "QuorvanUninstall.exe" (Evidence otherwise) with a
// signer (Untrusted otherwise).
base::Result<UninstallerMember, MigrationError> find_uninstaller_member();

// The running program is the installed "QuorvanUninstall.exe" itself (the same file, not a copy
// or another link) in the protected install folder; with `full`, also of the recorded member's
// size, content and signer.
base::Result<void, MigrationError> verify_running_uninstaller(bool full);

// The run of accepted options: its exit code.
std::uint32_t run_uninstaller(const UninstallerOptions& options);

// The program's entry over the arguments after its name.
int uninstaller_main(std::span<const std::string> arguments);

}  // namespace quorvan::uninstaller
