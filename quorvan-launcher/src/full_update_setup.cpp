#include "quorvan_launcher/full_update_setup.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/files/program_folders.hpp"
#include "platform/processes/program_start.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_update/installer_signer.hpp"
#include "quorvan_update/running_processes.hpp"

namespace quorvan::quorvan_launcher {

namespace {

namespace fs = std::filesystem;

base::Error refused(const migration::MigrationError& error) {
  return {"protected update state refused: " + error.debug()};
}

// The folder, made when missing with read and execute for users and writing for its owner only.
base::Result<platform::ProtectedDirectory> open_full_updates_directory() {
  auto data = migration::program_data_directory();
  if (!data.ok()) return base::fail(refused(data.error()));
  auto parent = platform::ProtectedDirectory::open(data.value());
  if (!parent.ok()) return base::fail(refused(parent.error()));
  auto folder = platform::open_or_create_users_folder(parent.value(), kFullUpdatesFolder);
  if (!folder.ok()) return base::fail(refused(folder.error()));
  return std::move(folder).value();
}

// Whether a file of that name is there (one another program holds open included).
base::Result<bool> child_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return base::fail("cannot look up " + path.filename().string() + ": " + ec.message());
  return true;
}

// Writes the pending file whole (made, or cut to nothing when it is there) and renames it to the
// kept name; the written file's identity.
base::Result<platform::FileIdentity> write_kept_setup(const platform::ProtectedDirectory& folder,
                                                      const std::string& setup,
                                                      std::string_view kept) {
  auto pending_there = child_exists(folder.path() / kPendingSetup);
  if (!pending_there.ok()) return base::fail(pending_there.error());
  auto pending = pending_there.value() ? folder.open_file(kPendingSetup, true)
                               : folder.create_file(kPendingSetup);
  if (!pending.ok()) return base::fail(refused(pending.error()));
  if (auto written = pending->overwrite(setup); !written.ok()) {
    return base::fail(refused(written.error()));
  }
  if (auto granted = platform::grant_users_read_execute(pending.value()); !granted.ok()) {
    return base::fail(refused(granted.error()));
  }
  if (auto renamed = folder.replace_child(kPendingSetup, pending->identity(), kept);
      !renamed.ok()) {
    return base::fail(refused(renamed.error()));
  }
  return pending->identity();
}

// The kept file read back: the approved length and digest, the approved signer, and the folder
// unchanged since it was opened. The file stays open, shared for reading only.
base::Result<platform::ProtectedFile> check_kept_setup(
    const platform::ProtectedDirectory& folder, const std::string& kept,
    const ApprovedSetup& approved, std::span<const std::string> signer_thumbprints) {
  auto file = folder.open_file(kept, false);
  if (!file.ok()) return base::fail(refused(file.error()));
  auto size = file->checked_size();
  if (!size.ok()) return base::fail(refused(size.error()));
  if (size.value() != approved.length) {
    return base::fail(refused(migration::MigrationError::Binding));
  }
  auto bytes = file->read_from_start(approved.length, approved.length);
  if (!bytes.ok()) return base::fail(refused(bytes.error()));
  const std::string_view read_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto verified = verify_approved_release(read_back, approved); !verified.ok()) {
    return base::fail(verified.error());
  }
  if (auto signer = quorvan_update::verify_installer_signer(folder.path() / kept,
                                                            signer_thumbprints);
      !signer.ok()) {
    return base::fail(signer.error());
  }
  if (auto again = folder.revalidate(); !again.ok()) return base::fail(refused(again.error()));
  auto same = folder.open_file(kept, false);
  if (!same.ok()) return base::fail(refused(same.error()));
  if (!(same->identity() == file->identity())) {
    return base::fail(refused(migration::MigrationError::Binding));
  }
  return std::move(file).value();
}

}  // namespace

std::string kept_setup_name(const ApprovedSetup& approved) {
  return "Quorvan-Setup-" + approved.sha256 + ".exe";
}

base::Status keep_and_start_setup(const std::string& setup, const ApprovedSetup& approved,
                                  std::span<const std::string> signer_thumbprints) {
  auto folder = open_full_updates_directory();
  if (!folder.ok()) return base::fail(folder.error());
  const std::string kept = kept_setup_name(approved);
  const fs::path kept_path = folder->path() / kept;
  auto kept_there = child_exists(kept_path);
  if (!kept_there.ok()) return base::fail(kept_there.error());
  // A setup kept by an earlier run is used as it stands, after the same checks.
  std::optional<platform::FileIdentity> written;
  if (!kept_there.value()) {
    auto made = write_kept_setup(folder.value(), setup, kept);
    if (!made.ok()) return base::fail(made.error());
    written = made.value();
  }

  // Held from here until the setup runs, so what runs is what was checked.
  auto file = check_kept_setup(folder.value(), kept, approved, signer_thumbprints);
  if (!file.ok()) {
    // A download this run kept and then refused (an unsigned setup, another signer) is not left
    // to be found again: only a file that was already there stays as it was.
    if (written) (void)folder->remove_file(kept, *written);
    return base::fail(file.error());
  }

  const std::vector<std::string> games(std::begin(kDeferringGames), std::end(kDeferringGames));
  auto game = quorvan_update::find_running_process(games);
  if (!game.ok() || game->has_value()) return base::fail("a game is open, update deferred");

  auto started = platform::start_program(
      {kept_path, {"/SILENT", "/NORESTART", "/REPLACEEARLIER=1"}, folder->path(), false});
  if (!started.ok()) return base::fail("cannot start the setup: " + started.error().display());
  return {};
}

}  // namespace quorvan::quorvan_launcher
