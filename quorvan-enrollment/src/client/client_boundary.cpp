/*
 * Confirms that the installed client programs and their update records match a release before a
 * caller-supplied start step runs, then checks that the same files are still in place. The
 * release's digests and the files read from the updates folder go into one evaluation, which gives
 * the digest and signer rule for the launcher and the client. The opened files are held across the
 * start, so the later pass can compare them with what their names lead to by then. The runtime
 * start is a separate function with checks of its own, and the first failure in either one ends it
 * with that error.
 */
#include "quorvan_enrollment/client/client_boundary.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/json/writer.hpp"
#include "platform/files/file_digest.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_enrollment/client/client_deployment.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_enrollment/recovery/runtime_completion.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;

constexpr std::uint64_t kManifestLimit = 262'144;
constexpr std::uint64_t kVersionLimit = 128;
constexpr std::uint64_t kProgramLimit = 268'435'456;
constexpr std::string_view kManifest = migration::kBoundaryManifestFile;
constexpr std::string_view kTransaction = migration::kClientTransactionFile;

// The pointer leads into `release.members`, so it is valid only while that vector is alive and
// unchanged. With duplicate names the first one wins; without a match the result is null.
const migration::Member* member_named(const migration::InstallRelease& release,
                                      std::string_view name) {
  auto it = std::find_if(release.members.begin(), release.members.end(),
                         [&](const migration::Member& m) { return m.name == name; });
  return it == release.members.end() ? nullptr : &*it;
}

// One program against its expected digest; `own_signer` when the release's signer must have
// signed it, else any timestamped signature that verifies (a client-only update's).
base::Result<platform::ProtectedFile, MigrationError> confirm_program(
    const platform::ProtectedDirectory& folder, const migration::Member& member,
    const Digest32& expected, bool own_signer) {
  // Looked up before opening so that a missing program is reported as Binding and not as whatever
  // error the open would give.
  if (!child_present(folder, member.name)) return fail(MigrationError::Binding);
  auto file = folder.open_file(member.name, false);
  if (!file) return fail(file.error());
  if (auto ok = verify_handle_protected_dacl(folder, &*file); !ok) return fail(ok.error());
  auto size = file->checked_size();
  if (!size) return fail(MigrationError::Persistence);
  if (*size == 0 || *size > kProgramLimit) return fail(MigrationError::Binding);
  // The opened file must be on the same device as the folder it was opened through.
  if (file->identity().device != folder.identity().device) return fail(MigrationError::Binding);
  auto digest = platform::sha256_of_open_file(*file);
  if (!digest) return fail(MigrationError::Persistence);
  if (*digest != expected) return fail(MigrationError::Binding);
  // The signature is inspected on the same open file that was just hashed, so both results concern
  // one file and not two openings of a name.
  auto inspection = platform::inspect_file_authenticode(*file);
  if (!inspection) return fail(inspection.error());
  if (own_signer) {
    // A release member that names no signer cannot meet this rule, so it is refused instead of
    // falling back to the looser check below.
    if (!member.signer) return fail(MigrationError::Untrusted);
    const platform::Sha256Digest allowed[] = {*member.signer};
    if (!platform::authenticode_signer_allowed(*inspection, allowed)) {
      return fail(MigrationError::Untrusted);
    }
  } else if (inspection->verify_status != 0 || inspection->close_status != 0 ||
             !inspection->signer_present || !inspection->timestamped) {
    return fail(MigrationError::Untrusted);
  }
  // Hashing and signature inspection take time; a size that changed meanwhile means the results
  // above may no longer describe the file.
  auto again = file->checked_size();
  if (!again || *again != *size) return fail(MigrationError::Binding);
  if (auto ok = folder.revalidate(); !ok) return fail(ok.error());
  return file;
}

// Opens the name again and compares identities, which catches a file replaced under the same name.
// The content is not hashed again, and a name that no longer opens counts as Binding too.
base::Result<void, MigrationError> recheck(const platform::ProtectedDirectory& folder,
                                           const platform::ProtectedFile& file,
                                           std::string_view name) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  auto named = folder.open_file(name, false);
  if (!named || named->identity() != file.identity()) return fail(MigrationError::Binding);
  return {};
}

}  // namespace

base::Result<std::string, MigrationError> read_client_transaction_file(
    const platform::ProtectedDirectory& updates, const platform::ProtectedFile& file) {
  if (file.identity().device != updates.identity().device) return fail(MigrationError::Evidence);
  auto size = file.checked_size();
  if (!size) return fail(MigrationError::Persistence);
  // The size is checked before reading; a file of exactly the limit is still accepted.
  if (*size > kClientTransactionLimit) return fail(MigrationError::Evidence);
  auto bytes = file.read_from_start(kClientTransactionLimit, *size);
  if (!bytes) return fail(bytes.error());
  return std::string(as_text(*bytes));
}

// Success without `post_commit_checks` means only that the runtime start succeeded. With it, the
// store files, the optional binding snapshot and the boot must also match. A failure in these
// later checks is returned with the runtime start already made, and nothing here undoes it.
base::Result<void, MigrationError> start_runtime_after_confirmation(
    const RuntimeStartContext& context) {
  if (context.store == nullptr) return fail(MigrationError::Binding);
  auto started = migration::start_public_runtime(*context.store, context.allow_start,
                                                 complete_runtime_handoff);
  if (!started) return fail(started.error());
  if (!context.post_commit_checks) return {};
  if (auto ok = migration::verify_store_file_identities(*context.store); !ok) {
    return fail(ok.error());
  }
  if (context.binding_snapshot && !(context.store->binding() == *context.binding_snapshot)) {
    return fail(MigrationError::Binding);
  }
  if (context.witness == nullptr) return fail(MigrationError::Binding);
  auto boot = migration::recheck_boot_witness(*context.witness);
  if (!boot) return fail(boot.error());
  // The witness can recheck without error and still report a boot other than the expected one,
  // which has its own error variant.
  if (!(*boot == context.expected_boot)) {
    return fail(MigrationError::plain(MigrationError::Variant::RestartNotObserved));
  }
  // A failed updater start does not fail the call: it is written to stderr as one JSON line and
  // the result stays success.
  if (auto updater = migration::start_updater_after_commit(); !updater) {
    base::json::Writer line;
    line.begin_object();
    line.key("updater_start_failed");
    line.string(updater.error().debug());
    line.end_object();
    std::fprintf(stderr, "%s\n", line.text().c_str());
  }
  return {};
}

base::Result<void, MigrationError> confirm_client_boundary(
    const migration::InstallRelease& release,
    const std::function<base::Result<void, MigrationError>()>& start) {
  // The three programs are taken by position, so the last index used is `kFirstClientMember + 2`
  // and the list needs at least `kFirstClientMember + 3` entries. The manifest is found by name
  // instead.
  if (release.members.size() < kFirstClientMember + 3) return fail(MigrationError::Evidence);
  const migration::Member& launcher = release.members[kFirstClientMember];
  const migration::Member& client = release.members[kFirstClientMember + 1];
  const migration::Member& updater = release.members[kFirstClientMember + 2];
  const migration::Member* manifest_member = member_named(release, kManifest);
  if (manifest_member == nullptr) return fail(MigrationError::Evidence);

  auto folder = open_protected_program_files_dir(false);
  if (!folder) return fail(folder.error());
  auto data = platform::program_data_dir();
  if (!data) return fail(MigrationError::plain(MigrationError::Variant::UnsupportedWindows));
  auto updates = platform::ProtectedDirectory::open(*data / "Quorvan" / migration::kUpdatesFolder);
  if (!updates) return fail(updates.error());

  // Keeps each updates file open until the final pass, paired with the name it was read under.
  std::vector<std::pair<std::string_view, platform::ProtectedFile>> read_files;
  auto manifest = updates->read_file(kManifest, kManifestLimit);
  if (!manifest) return fail(manifest.error());
  if (platform::sha256(as_text(manifest->bytes)) != manifest_member->sha256) {
    return fail(MigrationError::Binding);
  }
  read_files.emplace_back(kManifest, std::move(manifest->file));
  auto version = updates->read_file(migration::kClientVersionFile, kVersionLimit);
  if (!version) return fail(version.error());
  const std::string version_text(as_text(version->bytes));
  read_files.emplace_back(migration::kClientVersionFile, std::move(version->file));
  std::optional<std::string> transaction;
  // A missing transaction file is a normal state and is passed on as an empty optional, while one
  // that is present but unreadable ends the confirmation.
  if (child_present(*updates, kTransaction)) {
    auto file = updates->open_file(kTransaction, false);
    if (!file) return fail(file.error());
    auto bytes = read_client_transaction_file(*updates, *file);
    if (!bytes) return fail(bytes.error());
    transaction = std::move(*bytes);
    read_files.emplace_back(kTransaction, std::move(*file));
  }

  const ClientDigests own{launcher.sha256, client.sha256, false};
  auto digests = evaluate_client_transaction(release.client_version, own, manifest_member->sha256,
                                             version_text, transaction);
  if (!digests) return fail(digests.error());

  // When the digests come from the transaction, the launcher and client need only a verified,
  // timestamped signature. The updater is always held to the release's own digest and signer.
  const struct {
    const migration::Member& member;
    Digest32 expected;
    bool own_signer;
  } programs[] = {
      {launcher, digests->launcher, !digests->from_transaction},
      {client, digests->client, !digests->from_transaction},
      {updater, updater.sha256, true},
  };
  // Filled in the order of `programs`, because the final pass pairs the two by index.
  std::vector<platform::ProtectedFile> kept;
  for (const auto& program : programs) {
    auto file = confirm_program(*folder, program.member, program.expected, program.own_signer);
    if (!file) return fail(file.error());
    kept.push_back(std::move(*file));
  }
  if (auto service = migration::verify_updater_service(); !service) return fail(service.error());

  // Runs only after every program, record and the updater service has passed; a failed start
  // returns at once, without the final pass.
  if (auto ok = start(); !ok) return fail(ok.error());

  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (auto ok = recheck(*folder, kept[i], programs[i].member.name); !ok) return fail(ok.error());
  }
  for (const auto& [name, file] : read_files) {
    if (auto ok = recheck(*updates, file, name); !ok) return fail(ok.error());
  }
  if (auto ok = updates->revalidate(); !ok) return fail(ok.error());
  return folder->revalidate();
}

}  // namespace quorvan::quorvan_enrollment
