#include "quorvan_migration/store/store_markers.hpp"

#include "base/json/writer.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

constexpr std::uint64_t kInitialStateLimit = 4096;
constexpr std::uint64_t kResumeBindingLimit = 8192;

template <std::size_t N>
void write_bytes(base::json::Writer& w, const std::array<std::uint8_t, N>& bytes) {
  w.begin_array();
  for (auto b : bytes) w.unsigned_integer(b);
  w.end_array();
}

// The prelude of every marker operation: a fresh checkpoint, then the store's exclusive use.
base::Result<StoreFilesCell::Use, MigrationError> guard(ProtectedInstallStore& store,
                                                        bool reads_journal) {
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint) return fail(checkpoint.error());
  auto use = store.cell().take_guard();
  if (!use) return fail(use.error());
  const SlotPairState& s = store.slots();
  if (reads_journal && (s.poisoned || s.ledger.poisoned || s.ledger.pending)) {
    return fail(MigrationError::Persistence);
  }
  return use;
}

std::string binding_of_store(const ProtectedInstallStore& store) {
  const Journal& j = store.slots().ledger.tail;
  return encode_marker_binding(store.installation(), j.transaction, j.candidate);
}

// A named marker: none when absent, else its bytes.
base::Result<std::optional<std::string>, MigrationError> read_marker_if_present(
    const platform::ProtectedDirectory& dir, std::string_view name, std::uint64_t limit) {
  auto read = dir.read_file(name, limit);
  if (!read) {
    if (read.error() == MigrationError::Persistence) {
      // Absent, or failed to open: tell them apart by a plain open.
      auto again = dir.open_file(name, false);
      if (!again && again.error() == MigrationError::Persistence) {
        return std::optional<std::string>{};
      }
    }
    return fail(read.error());
  }
  return std::optional<std::string>{std::string(read->bytes.begin(), read->bytes.end())};
}

base::Result<void, MigrationError> verify_named(ProtectedInstallStore& store, std::string_view name,
                                                std::uint64_t limit, std::string_view expected) {
  auto use = guard(store, false);
  if (!use) return fail(use.error());
  auto read = store.cell().directory().read_file(name, limit);
  if (!read) return fail(read.error());
  if (std::string_view(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()) !=
      expected) {
    return fail(MigrationError::Binding);
  }
  return {};
}

// What a recorded native result says: a clean installation goes on; a failure with its code is
// that failure; anything else cannot be judged.
base::Result<void, MigrationError> judge_native_result(const NativeResult& result) {
  if (result.success && result.error == 0) return {};
  if (!result.success && result.error != 0) {
    return fail(MigrationError::native("DiInstallDriverW", result.error));
  }
  return fail(migration_error(Variant::PendingOperation));
}

base::Result<bool, MigrationError> verify_then_record_outcome(const DriverStep& step,
                                                              const InstallContext& context,
                                                              bool restart) {
  auto verified = verify_installed_driver_package(context.service_manager, context.payload.release);
  if (!verified) return fail(verified.error());
  if (!verified.value()) return fail(migration_error(Variant::PendingOperation));
  if (auto ok = write_public_driver_outcome(step, restart); !ok) return fail(ok.error());
  return restart;
}

// The intent marker of the step must be there, and be this step's.
base::Result<void, MigrationError> require_driver_intent(const DriverStep& step) {
  auto intent = check_public_driver_intent(step);
  if (!intent) return fail(intent.error());
  if (!intent.value()) return fail(MigrationError::Binding);
  return {};
}

base::Result<bool, MigrationError> install_under_markers(const DriverStep& step,
                                                         const InstallContext& context) {
  auto outcome = read_public_driver_outcome(step);
  if (!outcome) return fail(outcome.error());
  // An outcome without the native result it follows from cannot be judged.
  if (outcome->has_value()) return fail(migration_error(Variant::PendingOperation));
  auto intent = check_public_driver_intent(step);
  if (!intent) return fail(intent.error());
  // Begun, and cut before its result was recorded.
  if (intent.value()) return fail(migration_error(Variant::PendingOperation));
  auto absent = probe_driver_service(context.service_manager);
  if (!absent) return fail(absent.error());
  if (!absent.value()) return fail(MigrationError::Binding);
  if (auto ok = write_public_driver_intent(step); !ok) return fail(ok.error());
  auto result = install_driver_package();
  if (!result) return fail(result.error());
  // Recorded before it is judged, so a later run knows what happened.
  if (auto ok = write_public_driver_native_marker(step, *result); !ok) return fail(ok.error());
  if (auto ok = judge_native_result(*result); !ok) return fail(ok.error());
  return verify_then_record_outcome(step, context, result->restart);
}

base::Result<bool, MigrationError> finish_recorded_step(const DriverStep& step,
                                                        const InstallContext& context,
                                                        const NativeResult& result) {
  if (auto ok = require_driver_intent(step); !ok) return fail(ok.error());
  // Completes a torn write of the same result; changes nothing otherwise.
  if (auto ok = write_public_driver_native_marker(step, result); !ok) return fail(ok.error());
  if (auto ok = judge_native_result(result); !ok) return fail(ok.error());
  // A present outcome must agree with the native result (Binding otherwise).
  auto outcome = read_public_driver_outcome(step);
  if (!outcome) return fail(outcome.error());
  if (outcome->has_value() && **outcome != result.restart) return fail(MigrationError::Binding);
  if (auto ok = require_driver_intent(step); !ok) return fail(ok.error());
  return verify_then_record_outcome(step, context, result.restart);
}

DriverStep driver_step_of(ProtectedInstallStore& store, const InstallContext& context) {
  return DriverStep{encode_marker_binding(store.installation(), context.binding.transaction,
                                          context.binding.candidate),
                    &store.cell().directory()};
}

}  // namespace

std::string encode_marker_binding(const Id16& installation, const Id16& transaction,
                                  const Digest32& candidate) {
  base::json::Writer w;
  w.begin_array();
  w.unsigned_integer(1);
  write_bytes(w, installation);
  write_bytes(w, transaction);
  write_bytes(w, candidate);
  w.end_array();
  return w.take();
}

base::Result<void, MigrationError> write_exact_file_at(const platform::ProtectedDirectory& dir,
                                                       std::string_view name,
                                                       std::string_view bytes) {
  auto file = dir.open_file(name, true);
  if (!file && file.error() == MigrationError::Persistence) file = dir.create_file(name);
  if (!file) return fail(file.error());
  const platform::FileIdentity identity = file->identity();
  auto held = platform::read_whole_file(*file, bytes.size());
  if (!held) {
    return fail(held.error() == MigrationError::Evidence ? MigrationError::Binding : held.error());
  }
  if (bytes.substr(0, held->size()) != *held) return fail(MigrationError::Binding);
  if (held->size() < bytes.size()) {
    if (auto ok = platform::append_file(*file, bytes.substr(held->size())); !ok) return ok;
  }
  if (auto ok = platform::flush_file(*file); !ok) return ok;
  auto back = platform::read_whole_file(*file, bytes.size());
  if (!back)
    return fail(back.error() == MigrationError::Evidence ? MigrationError::Binding : back.error());
  if (*back != bytes || !(file->identity() == identity)) return fail(MigrationError::Binding);
  return {};
}

base::Result<platform::ProtectedFile, MigrationError> write_initial_state_marker(
    ProtectedInstallStore& store, const Journal& current, std::string_view content) {
  auto use = guard(store, false);
  if (!use) return fail(use.error());
  const platform::ProtectedDirectory& dir = store.cell().directory();
  if (current.phase == JournalPhase::migrate_preferences) {
    if (auto ok = write_exact_file_at(dir, kInitialStateMarker, content); !ok) {
      return fail(ok.error());
    }
  }
  auto read = dir.read_file(kInitialStateMarker, kInitialStateLimit);
  if (!read) return fail(read.error());
  if (std::string_view(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()) !=
      content) {
    return fail(MigrationError::Binding);
  }
  return std::move(read->file);
}

base::Result<void, MigrationError> record_verifier_intent(ProtectedInstallStore& store) {
  auto use = guard(store, true);
  if (!use) return fail(use.error());
  return write_exact_file_at(store.cell().directory(), kVerifierIntentMarker,
                             binding_of_store(store));
}

base::Result<void, MigrationError> verify_public_resume_binding(ProtectedInstallStore& store,
                                                                std::string_view expected) {
  return verify_named(store, kResumeBindingMarker, kResumeBindingLimit, expected);
}

base::Result<void, MigrationError> verify_public_boot_origin(ProtectedInstallStore& store,
                                                             std::string_view expected) {
  return verify_named(store, kBootOriginMarker, kBootOriginLimit, expected);
}

base::Result<void, MigrationError> verify_store_file_content(ProtectedInstallStore& store,
                                                             const platform::ProtectedFile& file,
                                                             std::string_view expected) {
  auto use = guard(store, false);
  if (!use) return fail(use.error());
  if (auto ok = store.cell().directory().revalidate(); !ok) return ok;
  auto bytes = platform::read_whole_file(file, kSlotFileLimit);
  if (!bytes)
    return fail(bytes.error() == MigrationError::Evidence ? migration_error(Variant::Journal)
                                                          : bytes.error());
  if (*bytes != expected) return fail(MigrationError::Binding);
  return {};
}

base::Result<void, MigrationError> recheck_open_store(ProtectedInstallStore& store) {
  namespace rights = platform::acl_rights;
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint) return fail(checkpoint.error());
  for (const platform::ProtectedFile* held : {&store.anchor_file(), &store.ready_file()}) {
    if (auto ok = platform::check_handle_access_mask(held->handle(), rights::kFileGenericRead);
        !ok) {
      return fail(ok.error());
    }
  }
  auto use = store.cell().take_guard();
  if (!use) return fail(use.error());
  const platform::ProtectedDirectory& dir = store.cell().directory();
  if (auto ok = dir.revalidate(); !ok) return fail(ok.error());
  if (auto ok = platform::check_handle_access_mask(dir.handle(), rights::kReadAndTraverse); !ok) {
    return fail(ok.error());
  }
  // The store folder is judged under the system folder policy wherever it was opened without one.
  auto folder_policy = dir.policy() != nullptr
                           ? base::Result<platform::DirectoryAclPolicy, platform::FileError>(
                                 *dir.policy())
                           : platform::new_system_directory_acl_policy();
  if (!folder_policy) return fail(folder_policy.error());
  auto file_policy = platform::derive_recovery_writable_file_policy(*folder_policy);
  if (!file_policy) return fail(file_policy.error());
  for (std::size_t i = 0; i < kSlotFileCount; ++i) {
    const platform::FileHandle& held = store.cell().file(i).handle();
    if (auto ok = platform::verify_handle_acl_or_system_default(*file_policy, held); !ok) {
      return fail(ok.error());
    }
    if (auto ok = platform::check_handle_access_mask(held, rights::kReadAndWrite); !ok) {
      return fail(ok.error());
    }
  }
  return {};
}

base::Result<bool, MigrationError> probe_public_driver_markers(ProtectedInstallStore& store) {
  auto use = guard(store, true);
  if (!use) return fail(use.error());
  const platform::ProtectedDirectory& dir = store.cell().directory();
  const std::string binding = binding_of_store(store);
  auto intent = read_marker_if_present(dir, kDriverIntentMarker, kSlotFileLimit);
  if (!intent) return fail(intent.error());
  if (intent->has_value()) {
    if (**intent == binding) return true;
    return fail(migration_error(Variant::PendingOperation));
  }
  for (std::string_view other : {kDriverNativeMarker, kDriverOutcomeMarker}) {
    auto present = read_marker_if_present(dir, other, kSlotFileLimit);
    if (!present) return fail(present.error());
    if (present->has_value()) return fail(migration_error(Variant::PendingOperation));
  }
  return false;
}

base::Result<bool, MigrationError> run_public_driver_step(ProtectedInstallStore& store,
                                                          const InstallContext& context) {
  auto use = guard(store, false);
  if (!use) return fail(use.error());
  const DriverStep step = driver_step_of(store, context);
  auto native = read_public_driver_native_marker(step);
  if (!native) return fail(native.error());
  if (!native->has_value()) return install_under_markers(step, context);
  return finish_recorded_step(step, context, **native);
}

base::Result<void, MigrationError> confirm_public_driver_outcome(ProtectedInstallStore& store,
                                                                 const InstallContext& context) {
  auto use = guard(store, false);
  if (!use) return fail(use.error());
  return confirm_public_driver_step(driver_step_of(store, context));
}

}  // namespace quorvan::migration
