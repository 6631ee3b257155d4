#pragma once

// A Gen2 installation's client: which version is committed, judged from the marker
// "gen2-client-version" and the receipt "gen2-client-transaction.json" the client-only installer
// leaves in the Updates folder, and how that installer is run.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_enrollment/client_transaction.hpp"
#include "quorvan_migration/install_records.hpp"

namespace quorvan::quorvan_update {

// The install record's bound on "gen2-boundary.json".
inline constexpr std::uint64_t kBoundaryFileLimit = 262'144;
inline constexpr std::uint64_t kClientVersionLimit = 128;
inline constexpr std::uint64_t kClientTransactionLimit = 16'384;

// The receipt against the marker text: a committed receipt gives its `version` (the marker
// holds it or the old one), a prepared or rolled-back one its `old_version` (the marker holds
// that). The first rule broken is the failure.
base::Result<quorvan_enrollment::SemanticVersion> check_client_transaction(
    const migration::ClientTransaction& receipt, std::string_view marker);

// The committed client version of the Updates folder `updates`: the marker alone without a
// receipt; with one, the receipt's verdict once its baseline is the installed boundary's and, for
// a committed one, the installed launcher's and client's digests are its `next` ones.
base::Result<quorvan_enrollment::SemanticVersion> read_committed_client_version(
    const std::filesystem::path& updates);

// The client-only installer's seven arguments, in their order.
std::vector<std::string> client_installer_arguments(std::string_view baseline_sha256,
                                                    const std::filesystem::path& log);

// Moves "gen2-client-install.log" aside to "gen2-client-install.old.log" and makes sure the
// name is free; its path.
base::Result<std::filesystem::path> rotate_client_installer_log(
    const std::filesystem::path& updates);

}  // namespace quorvan::quorvan_update
