#pragma once

// What every service and driver step of an install, resume or verification runs against: the
// verified install payload, the journal binding the store held when the context was opened, the
// open Boundary folder and a service manager handle. A context is valid only while the store's
// journal stays on that record; the caller opens a fresh one after it advances the journal.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kInstallRecordName = "public-install.json";
inline constexpr std::uint64_t kInstallRecordBytes = 65'536;

// The trusted SHA-256 of "public-install.json" for the operation running on this thread; the
// operation sets it for its duration and clears it afterwards. Empty on every other thread.
std::optional<Digest32>& trusted_digest_override();

// The thread's trusted digest for the duration of one operation, emptied on every way out.
class TrustedDigestScope {
 public:
  TrustedDigestScope() = default;
  TrustedDigestScope(const TrustedDigestScope&) = delete;
  TrustedDigestScope& operator=(const TrustedDigestScope&) = delete;
  ~TrustedDigestScope();
  // An all-zero digest, or a cell another operation on this thread holds, is Binding.
  base::Result<void, MigrationError> set(const Digest32& digest);

 private:
  bool set_ = false;
};

// The installer engine's built-in expected SHA-256 of "public-install.json" as its build wrote
// it (64 lower-case hexadecimal digits), registered once by the entry before it dispatches; a
// program that registers none has no built-in digest.
void register_built_payload_manifest_digest(std::string_view text);
// The digest `text` names; Untrusted for another length, a character outside 0-9 and a-f, or 32
// zero bytes.
base::Result<Digest32, MigrationError> decode_payload_manifest_digest(std::string_view text);
// The thread's trusted override when one is set, else the built-in digest, checked on every call.
base::Result<Digest32, MigrationError> expected_payload_manifest_digest();

// The record's bytes hashed to `expected` (never all zero), else Untrusted before anything is
// parsed; then read, its authority, schema, member list and client version checked (Evidence).
base::Result<InstallRelease, MigrationError> verify_install_record(std::string_view bytes,
                                                                   const Digest32& expected);

struct InstallPayload {
  InstallRelease release;
  Digest32 record_digest{};
};

// "public-install.json" of `directory`, read only after its SHA-256 matched `trusted`
// (Untrusted), with its authority and member list checked (Evidence); a missing or oversized
// record is Evidence, a read failure Persistence.
base::Result<InstallPayload, MigrationError> load_verified_install_payload(
    const std::filesystem::path& directory, const Digest32& trusted);

// The installed "public-install.json" of ProgramData/Quorvan/Gen2, held open with its folder,
// and the release it records.
struct InstalledInstallRecord {
  platform::ProtectedDirectory directory;
  platform::ProtectedFile file;
  InstallRelease release;
};

// The record read through the protected Gen2 folder (at most 65,536 bytes) and trusted only
// when its SHA-256 is `expected` (Untrusted); the folder's and the read's errors are theirs.
base::Result<InstalledInstallRecord, MigrationError> read_installed_install_record(
    const Digest32& expected);

struct InstallContext {
  InstallPayload payload;
  ProtectedInstallStore* store = nullptr;  // not owned; outlives the context
  Binding binding;                         // the journal's at open
  platform::ProtectedDirectory boundary;
  platform::ScManagerHandle service_manager;
};

// Any of the store's guard flags: another use under way, or a write that did not finish.
bool store_busy_or_sealed(ProtectedInstallStore& store);
// The store's current journal record as this holder last wrote or read it.
const Journal& current_journal(const ProtectedInstallStore& store);

// Opens a context for a journal of origin fresh, in a phase from install_driver to committed
// (await_restart excluded), whose candidate is the payload's digest and that records no
// removal (Binding otherwise); the members are proved before it is handed out.
base::Result<InstallContext, MigrationError> open_install_context(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory);

// The store is still on the context's record, in `phase`, with no removal and the Boundary
// folder unchanged: its checkpoint error, Persistence for a busy or sealed store, Binding.
base::Result<void, MigrationError> recheck_store_binding(const InstallContext& context,
                                                         JournalPhase phase);

// The verification of the installed services and driver that belongs to the journal's current
// phase. A busy or sealed store is Persistence; which checks prove which phase is not settled
// yet, so past that gate it fails with ContractAbsent kContextVerificationAbsent.
inline constexpr std::string_view kContextVerificationAbsent =
    "phase verification of the installed services unavailable";
base::Result<void, MigrationError> verify_context_installation(const InstallContext& context);

// The member guard of the context's Boundary folder and release.
base::Result<void, MigrationError> with_verified_install_members(
    const InstallContext& context, const std::function<base::Result<void, MigrationError>()>& step);
base::Result<void, MigrationError> verify_install_members(const InstallContext& context);

}  // namespace quorvan::migration
