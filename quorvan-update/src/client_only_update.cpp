#include "quorvan_update/client_only_update.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/processes/program_start.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_update/gen2_boundary.hpp"
#include "quorvan_update/manifest_trust.hpp"
#include "quorvan_update/running_processes.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using quorvan_enrollment::SemanticVersion;

constexpr std::string_view kMarker = migration::kClientVersionFile;
constexpr std::string_view kReceipt = migration::kClientTransactionFile;
constexpr std::string_view kBoundary = migration::kBoundaryManifestFile;
constexpr std::string_view kInstallLog = migration::kClientInstallLogFile;
constexpr std::string_view kOldInstallLog = migration::kClientInstallOldLogFile;
constexpr std::uint64_t kMostProgramBytes = 536'870'912;

base::Error receipt_refused(const platform::FileError& error) {
  return {"protected client receipt refused: " + error.debug()};
}

std::string system_error_text(const std::error_code& error) {
  return error.message();
}

// Whether `name` is in the folder, looked up without following a link; the system's error for
// any answer but "not found".
base::Result<bool, std::error_code> look_up(const fs::path& folder, std::string_view name) {
  std::error_code error;
  const auto status = fs::symlink_status(folder / std::string(name), error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return base::fail(error);
  return true;
}

// A file of `folder` read whole, at most `limit` bytes, its size taken first.
base::Result<std::vector<std::uint8_t>> read_bounded(const platform::ProtectedDirectory& folder,
                                                     std::string_view name, std::uint64_t limit,
                                                     std::string_view over_limit) {
  std::error_code error;
  const auto size = fs::file_size(folder.path() / std::string(name), error);
  if (error) return base::fail(system_error_text(error));
  if (size > limit) return base::fail(std::string(over_limit));
  auto read = folder.read_file(name, limit);
  if (!read.ok()) return base::fail(receipt_refused(read.error()));
  return std::move(read.value().bytes);
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

base::Status check_committed_programs(const migration::ClientTransaction& receipt) {
  auto install = migration::product_install_dir();
  if (!install.ok()) return base::fail("Program Files unavailable");
  auto folder = platform::ProtectedDirectory::open(install.value());
  if (!folder.ok()) return base::fail(receipt_refused(folder.error()));
  // std::map keeps the names in ascending byte order: the launcher before the client.
  for (const auto& [name, digest] : receipt.next) {
    auto bytes =
        read_bounded(folder.value(), name, kMostProgramBytes, "client commit executable mismatch");
    if (!bytes.ok()) return base::fail(bytes.error());
    if (base::hex_encode(platform::sha256(bytes.value())) != digest) {
      return base::fail("client commit executable mismatch");
    }
  }
  return {};
}

}  // namespace

base::Result<SemanticVersion> read_committed_client_version(const fs::path& updates) {
  auto folder = platform::ProtectedDirectory::open(updates);
  if (!folder.ok()) return base::fail(receipt_refused(folder.error()));
  auto marker_bytes = folder.value().read_file(kMarker, kClientVersionLimit);
  if (!marker_bytes.ok()) return base::fail(receipt_refused(marker_bytes.error()));
  const auto marker = quorvan_enrollment::trimmed_utf8(text_of(marker_bytes.value().bytes));
  if (!marker) return base::fail("client version marker is not UTF-8");

  auto present = look_up(updates, kReceipt);
  if (!present.ok()) return base::fail(system_error_text(present.error()));
  if (!present.value()) return read_semantic_version(*marker);

  auto receipt_bytes = folder.value().read_file(kReceipt, kClientTransactionLimit);
  if (!receipt_bytes.ok()) return base::fail(receipt_refused(receipt_bytes.error()));
  auto receipt = migration::read_client_transaction(text_of(receipt_bytes.value().bytes));
  if (!receipt.ok()) return base::fail("invalid client transaction: " + receipt.error().debug());
  auto committed = check_client_transaction(receipt.value(), *marker);
  if (!committed.ok()) return committed;

  auto boundary =
      read_bounded(folder.value(), kBoundary, kBoundaryFileLimit, "client baseline bound");
  if (!boundary.ok()) return base::fail(boundary.error());
  if (base::hex_encode(platform::sha256(boundary.value())) != receipt.value().baseline_sha256) {
    return base::fail("client commit belongs to another boundary");
  }
  if (receipt.value().phase == "committed") {
    if (auto programs = check_committed_programs(receipt.value()); !programs.ok()) {
      return base::fail(programs.error());
    }
  }
  return committed;
}

std::vector<std::string> client_installer_arguments(std::string_view baseline_sha256,
                                                    const fs::path& log) {
  return {"/VERYSILENT",         "/SUPPRESSMSGBOXES",
          "/NORESTART",          "/NOCANCEL",
          "/QUORVANUPDATE=1",    "/BASELINESHA256=" + std::string(baseline_sha256),
          "/LOG=" + log.string()};
}

base::Result<fs::path> rotate_client_installer_log(const fs::path& updates) {
  const fs::path log = updates / std::string(kInstallLog);
  auto present = look_up(updates, kInstallLog);
  if (!present.ok()) {
    return base::fail("inspecting the client-only installer log: " +
                      system_error_text(present.error()));
  }
  if (present.value()) {
    std::error_code error;
    fs::rename(log, updates / std::string(kOldInstallLog), error);
    if (error) {
      return base::fail("moving the previous client-only installer log aside: " +
                        system_error_text(error));
    }
  }
  auto again = look_up(updates, kInstallLog);
  if (!again.ok() || again.value())
    return base::fail("client-only installer log name is still occupied");
  return log;
}

base::Result<ClientOnlyRun> run_client_only_installer(
    UpdateEngine& engine, const std::vector<std::string>& services_before,
    const ServiceRoleSnapshot& snapshot_services) {
  if (!engine.persisted.staged || !engine.persisted.staged->client_only) {
    return base::fail("no staged client-only update");
  }
  // Replacing programs that run would leave the player with a half-updated client.
  if (any_process_running({"QuorvanClient.exe", "Quorvan.exe"})) return ClientOnlyRun::deferred;
  const fs::path& updates = engine.settings.updates;
  auto log = rotate_client_installer_log(updates);
  if (!log.ok()) return base::fail(log.error());
  auto held = check_staged_update(engine);
  if (!held.ok()) return base::fail(held.error());
  // Copied: the staged record may change once the installer has run.
  const std::string version = engine.persisted.staged->version;
  const std::string baseline = engine.persisted.staged->client_only->baseline_sha256;

  platform::ProgramLaunch launch;
  launch.program = held.value().path;
  launch.arguments = client_installer_arguments(baseline, log.value());
  launch.working_directory = updates;
  launch.image = &held.value().file.handle();
  launch.creation_flags = platform::creation_flags::kCreateNoWindow;
  launch.null_streams = true;
  auto started = platform::start_program(launch);
  if (!started.ok()) {
    return base::fail("starting Gen2 client-only installer: " + started.error().display());
  }
  const std::optional<std::uint32_t> exit_code = started.value().wait_exit_code();

  auto services_after = snapshot_services();
  if (!services_after.ok()) return base::fail(services_after.error());
  if (services_after.value() != services_before) {
    return base::fail("Gen2 SCM identity changed during client-only update");
  }
  auto committed = read_committed_client_version(updates);
  if (!committed.ok()) return base::fail(committed.error());
  auto staged_version = read_semantic_version(version);
  if (!staged_version.ok()) return base::fail(staged_version.error());
  // Only the committed version counts: the installer's exit code is not judged by itself.
  if (committed.value() != staged_version.value()) {
    const std::string code =
        exit_code ? "Some(" + std::to_string(static_cast<std::int32_t>(*exit_code)) + ")" : "None";
    return base::fail("client-only installer did not commit its exact target version (exit " +
                      code + ")");
  }
  if (auto completed = complete_client_update(engine, version); !completed.ok()) {
    return base::fail(completed.error());
  }
  return ClientOnlyRun::done;
}

base::Result<ClientOnlyRun> apply_client_only_update(UpdateEngine& engine) {
  if (!engine.persisted.staged || !engine.persisted.staged->client_only) {
    return base::fail("no staged client-only update");
  }
  auto held = hold_installed_boundary(engine.settings.updates, *engine.persisted.staged->client_only);
  if (!held.ok()) return base::fail(held.error());
  const HeldBoundary& boundary = held.value();
  auto before = snapshot_gen2_service_roles(boundary.boundary, boundary.paths);
  if (!before.ok()) return base::fail(before.error());
  auto run = run_client_only_installer(engine, before.value(), [&boundary] {
    return snapshot_gen2_service_roles(boundary.boundary, boundary.paths);
  });
  // A boundary file changed while the installer ran outweighs whatever the run gave.
  if (auto same = revalidate_held_boundary(boundary); !same.ok()) return base::fail(same.error());
  return run;
}

}  // namespace quorvan::quorvan_update
