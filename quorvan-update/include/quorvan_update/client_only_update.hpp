#pragma once

// A Gen2 installation's client: which version is committed, judged from the marker
// "gen2-client-version" and the receipt "gen2-client-transaction.json" the client-only installer
// leaves in the Updates folder, and the run of that installer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_update/update_engine.hpp"

namespace quorvan::quorvan_update {

// The install record's bound on "gen2-boundary.json".
inline constexpr std::uint64_t kBoundaryFileLimit = 262'144;
inline constexpr std::uint64_t kClientVersionLimit = 128;
inline constexpr std::uint64_t kClientTransactionLimit = 16'384;

// The receipt's check is the install library's: the installer judges the same receipt.
using quorvan_enrollment::check_client_transaction;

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

// The Gen2 services' identity texts in their fixed order: taken before the installer runs and
// again after it, the two lists must be equal.
using ServiceRoleSnapshot = std::function<base::Result<std::vector<std::string>>()>;

enum class ClientOnlyRun : std::uint8_t {
  done,      // the staged version is committed and recorded
  deferred,  // the launcher or the client runs: nothing started, still staged
};

// The middle of a client-only update, while the caller holds the installed boundary: with
// neither the launcher nor the client running, the staged installer (checked and held) runs to
// its end with the release's baseline and the rotated log; the services must be as
// `services_before` was and the committed client must be the staged version, which is then
// recorded as installed.
base::Result<ClientOnlyRun> run_client_only_installer(
    UpdateEngine& engine, const std::vector<std::string>& services_before,
    const ServiceRoleSnapshot& snapshot_services);

// The whole client-only update of the staged release: the installed boundary held and verified
// against it and the Gen2 services checked before the installer runs, the held files proved
// unchanged after it (a change there fails the update whatever the run gave).
base::Result<ClientOnlyRun> apply_client_only_update(UpdateEngine& engine);

}  // namespace quorvan::quorvan_update
