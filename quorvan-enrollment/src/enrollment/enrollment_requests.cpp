#include "quorvan_enrollment/enrollment/enrollment_requests.hpp"

#include <chrono>
#include <filesystem>

#include <limits>
#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/enrollment_certificates.hpp"
#include "platform/files/file_io.hpp"
#include "platform/security/system_random.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"
#include "quorvan_migration/store/credential_selector.hpp"

namespace quorvan::quorvan_enrollment {

using base::fail;

namespace {

void wipe(std::vector<std::uint8_t>& bytes) {
  platform::secure_wipe(std::span(bytes.data(), bytes.capacity()));
}
void wipe(std::string& text) {
  platform::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()));
}

std::string ready_bytes(std::span<const std::uint8_t> sealed) {
  auto digest = platform::sha256(sealed);
  return std::string(digest.begin(), digest.end());
}

enum class Outcome3 { reuse, replace, refuse };

Outcome3 decide(const Sealed& stored, const Binding& binding,
                const std::optional<Selection>& expected_previous,
                const std::optional<Digest32>& previous_leaf,
                const std::optional<Id16>& replacement, bool replaces_own) {
  const Begin& begin = stored.request;
  if (same_binding(stored.binding, binding) && begin.previous == previous_leaf &&
      begin.replace_installation == replacement) {
    return Outcome3::reuse;
  }
  // A request staged to replace the registered installation stays valid once the backend reports
  // this installation itself as the registered one.
  bool still_own = begin.replace_installation.has_value() && !replacement.has_value() &&
                   replaces_own && !expected_previous.has_value();
  if (stored.binding.generation < binding.generation) return Outcome3::replace;
  if (stored.binding.generation > binding.generation) return Outcome3::refuse;
  if (begin.previous.has_value() && previous_leaf.has_value()) {
    return still_own && begin.previous == previous_leaf ? Outcome3::reuse : Outcome3::refuse;
  }
  if (begin.previous.has_value()) {
    return expected_previous.has_value() && begin.replace_installation == replacement
               ? Outcome3::replace
               : Outcome3::refuse;
  }
  return still_own && !previous_leaf.has_value() ? Outcome3::reuse : Outcome3::refuse;
}

base::Result<void, MigrationError> complete_files(const platform::ProtectedDirectory& directory,
                                                  std::span<const std::uint8_t> sealed) {
  if (auto done = write_exact_file_at(directory, kRequestFile, as_text(sealed)); !done) {
    return fail(done.error());
  }
  if (auto done = write_exact_file_at(directory, kReadyFile, ready_bytes(sealed)); !done) {
    return fail(done.error());
  }
  return directory.revalidate();
}

Outcome<PendingEnrollmentRequest> create_request(platform::ProtectedDirectory directory,
                                                 const Binding& binding,
                                                 const std::optional<Selection>& expected_previous,
                                                 const std::optional<Digest32>& previous_leaf,
                                                 const std::optional<Id16>& replacement) {
  if (child_present(directory, kRequestFile)) return fail(MigrationError::Binding);
  auto made = generate_tls_key_request(binding.installation, previous_leaf);
  if (!made) return fail(MigrationError::Evidence);
  Sealed sealed = std::move(*made);
  sealed.binding = binding;
  sealed.request.replace_installation = replacement;
  sealed.previous = expected_previous;
  std::string plain = base::json::write_json(sealed);
  auto bytes = seal_credential_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
      credential_entropy(binding.installation));
  wipe(plain);
  if (!bytes) return fail(bytes.error());
  // The sealed file is written whole beside its name and only then moved to it: a crash inside
  // the write leaves the temporary file (taken over by the next creation), never a sealed file
  // cut short, which could not be unsealed and would stop every later staging.
  const std::string temporary = std::string(kRequestFile) + ".tmp";
  auto file = child_present(directory, temporary) ? directory.open_file(temporary, true)
                                                  : directory.create_file(temporary);
  if (!file) return fail(MigrationError::Persistence);
  if (!file->overwrite(as_text(*bytes))) return fail(MigrationError::Persistence);
  auto back = read_rotation_file(*file, kSealedLimit);
  if (!back || *back != *bytes) return fail(MigrationError::Persistence);
  if (child_present(directory, kRequestFile)) return fail(MigrationError::Binding);
  if (!platform::rename_file(directory.path() / temporary,
                             directory.path() / std::string(kRequestFile)) ||
      !platform::flush_folder(directory.path())) {
    return fail(MigrationError::Persistence);
  }
  if (auto ready = write_exact_file_at(directory, kReadyFile, ready_bytes(*bytes)); !ready) {
    return fail(ready.error());
  }
  if (auto again = directory.revalidate(); !again) return fail(again.error());
  return PendingEnrollmentRequest{std::move(sealed), std::move(directory)};
}

}  // namespace

base::Result<Sealed> generate_tls_key_request(const Id16& installation,
                                              const std::optional<Digest32>& previous) {
  Sealed out;
  out.schema = 1;
  if (!platform::fill_system_random(out.request.request)) return fail("random source");
  if (all_zero(out.request.request)) return fail("random zero");
  auto made = platform::generate_tls_key_request();
  if (!made) return fail(made.error());
  out.request.installation = installation;
  out.request.csr_pem = made->csr_pem;
  out.request.previous = previous;
  out.key = made->private_key_pem;
  return out;
}

Outcome<PendingEnrollmentRequest> persist_enrollment_request(
    platform::ProtectedDirectory directory, const Binding& binding,
    const std::optional<Selection>& expected_previous, const std::optional<Digest32>& previous_leaf,
    const std::optional<Id16>& replacement, bool replaces_own) {
  auto read = directory.read_file(kRequestFile, kSealedLimit);
  if (!read) {
    if (child_present(directory, kRequestFile)) return fail(MigrationError::Binding);
    return create_request(std::move(directory), binding, expected_previous, previous_leaf,
                          replacement);
  }
  auto plain = unseal_credential_bytes(read->bytes, credential_entropy(binding.installation));
  if (!plain) return fail(plain.error());
  auto stored = base::json::read_json<Sealed>(as_text(*plain));
  wipe(*plain);
  if (!stored) return fail(MigrationError::Evidence);
  if (stored->schema != 1 || stored->previous != expected_previous) {
    return fail(MigrationError::Binding);
  }
  bool identity_fields_equal = stored->binding.account == binding.account &&
                               stored->binding.device == binding.device &&
                               stored->binding.registered_device == binding.registered_device &&
                               stored->binding.installation == binding.installation;
  Outcome3 outcome =
      decide(*stored, binding, expected_previous, previous_leaf, replacement, replaces_own);
  if (outcome != Outcome3::reuse || !same_binding(stored->binding, binding)) {
    if (!identity_fields_equal) return fail(MigrationError::Binding);
  }
  switch (outcome) {
    case Outcome3::reuse: {
      if (auto done = complete_files(directory, read->bytes); !done) return fail(done.error());
      return PendingEnrollmentRequest{std::move(*stored), std::move(directory)};
    }
    case Outcome3::replace: {
      // The ready file goes first, so a half-done replacement never shows a ready request.
      std::error_code ec;
      std::filesystem::remove(directory.path() / std::string(kReadyFile), ec);
      if (ec) return fail(MigrationError::Persistence);
      if (auto still = directory.revalidate(); !still) return fail(still.error());
      std::filesystem::remove(directory.path() / std::string(kRequestFile), ec);
      if (ec) return fail(MigrationError::Persistence);
      return create_request(std::move(directory), binding, expected_previous, previous_leaf,
                            replacement);
    }
    case Outcome3::refuse:
      break;
  }
  return fail(MigrationError::Binding);
}

Outcome<PendingEnrollmentRequest> stage_enrollment_request(const InstallStoreView& store,
                                                           const EnrollmentContext& context) {
  auto checkpoint = store.load_store_checkpoint();
  if (!checkpoint) return fail(checkpoint.error());
  if (std::chrono::steady_clock::now() >= context.deadline ||
      context.installation != checkpoint->installation) {
    return fail(MigrationError::Binding);
  }
  if (checkpoint->write_blocked) return fail(MigrationError::Persistence);
  if (checkpoint->removal_recorded) return fail(MigrationError::Binding);
  auto allowed = assess_credential_write_state(checkpoint->phase, false, true);
  if (!allowed) return fail(allowed.error());
  if (!*allowed) return fail(MigrationError::Binding);
  auto data = quorvan_data_path();
  if (!data) return fail(data.error());
  auto directory = platform::ProtectedDirectory::open_creating(*data / "Enrollment");
  if (!directory) return fail(directory.error());
  std::optional<Id16> replacement;
  bool replaces_own = false;
  if (context.registered_installation) {
    if (*context.registered_installation == context.installation) {
      replaces_own = true;
    } else {
      replacement = context.registered_installation;
    }
  }
  return persist_enrollment_request(std::move(*directory), context.binding, std::nullopt,
                                    std::nullopt, replacement, replaces_own);
}

namespace {

std::string renewal_directory_name(const Digest32& leaf) {
  return "Renewal-" + base::hex_encode(leaf);
}

std::optional<Selection> parse_selection(std::span<const std::uint8_t> bytes) {
  auto parsed = base::json::read_json<Selection>(as_text(bytes));
  if (!parsed) return std::nullopt;
  return *parsed;
}

Outcome<Sealed> unseal_request(std::span<const std::uint8_t> sealed, const Id16& installation) {
  auto plain = unseal_credential_bytes(sealed, credential_entropy(installation));
  if (!plain) return fail(plain.error());
  auto parsed = base::json::read_json<Sealed>(as_text(*plain));
  platform::secure_wipe(std::span(plain->data(), plain->capacity()));
  if (!parsed) return fail(MigrationError::Evidence);
  return std::move(*parsed);
}

}  // namespace

bool selector_shows_request_progress(std::span<const std::uint8_t> selector0,
                                     std::span<const std::uint8_t> selector1, const Sealed& staged,
                                     const Binding& binding) {
  if (!staged.previous) return false;
  const Selection& previous = *staged.previous;
  std::uint64_t next_sequence = previous.sequence == std::numeric_limits<std::uint64_t>::max()
                                    ? previous.sequence
                                    : previous.sequence + 1;
  for (auto bytes : {selector0, selector1}) {
    auto selection = parse_selection(bytes);
    if (!selection) continue;
    if (*selection == previous) return true;
    if (selection->installation == binding.installation && selection->sequence == next_sequence &&
        selection->slot + previous.slot == 1 && selection->request == staged.request.request) {
      return true;
    }
  }
  return false;
}

Outcome<std::optional<PendingEnrollmentRequest>> find_interrupted_renewal(const Binding& binding) {
  using Found = std::optional<PendingEnrollmentRequest>;
  auto data = quorvan_data_path();
  if (!data) return fail(data.error());
  auto quorvan = platform::ProtectedDirectory::open(*data);
  if (!quorvan) return fail(quorvan.error());
  auto credentials = platform::ProtectedDirectory::open(*credentials_path());
  if (!credentials) return fail(credentials.error());
  auto slots = open_credential_slot_set(std::move(*credentials), true);
  if (!slots) return fail(slots.error());
  std::vector<std::uint8_t> selectors[2];
  for (std::size_t b = 0; b < 2; ++b) {
    auto bytes = read_rotation_file(slots->file(2 + b), kRotationFileLimit);
    if (!bytes) return fail(bytes.error());
    selectors[b] = std::move(*bytes);
  }
  std::optional<Selection> agreed;
  if (selectors[0] == selectors[1]) agreed = parse_selection(selectors[0]);

  std::vector<Selection> candidates;
  auto add = [&](const Selection& s) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
      candidates.push_back(s);
    }
  };
  for (const auto& bytes : selectors) {
    auto selection = parse_selection(bytes);
    if (!selection) continue;
    if (!migration::selection_well_formed(*selection) || selection->installation != binding.installation) {
      return fail(MigrationError::Binding);
    }
    add(*selection);
    if (agreed) continue;
    auto identity = read_rotation_file(slots->file(selection->slot), kRotationFileLimit);
    if (!identity) return fail(identity.error());
    auto digest = platform::sha256(*identity);
    if (!std::equal(digest.begin(), digest.end(), selection->record.begin())) continue;
    auto record = base::json::read_json<Record>(as_text(*identity));
    if (!record) return fail(MigrationError::Evidence);
    auto sealed = unseal_request(record->sealed, binding.installation);
    if (!sealed) return fail(sealed.error());
    if (sealed->request.request != selection->request) return fail(MigrationError::Binding);
    if (sealed->previous) add(*sealed->previous);
  }
  if (candidates.empty()) return fail(MigrationError::Binding);

  Found result;
  for (const auto& candidate : candidates) {
    std::string name = renewal_directory_name(candidate.leaf);
    if (!child_present(*quorvan, name)) continue;
    auto directory = platform::ProtectedDirectory::open(quorvan->path() / name);
    if (!directory) return fail(directory.error());
    if (auto again = directory->revalidate(); !again) return fail(again.error());
    auto parent = platform::ProtectedDirectory::open(directory->path().parent_path());
    if (!parent || parent->identity() != quorvan->identity()) return fail(MigrationError::Binding);
    // A renewal cut off before its sealed request reached its name never sent anything from
    // here; staging creates the request in this folder as if it were new.
    if (!child_present(*directory, kRequestFile)) continue;
    auto read = directory->read_file(kRequestFile, kSealedLimit);
    if (!read) return fail(read.error());
    auto staged = unseal_request(read->bytes, binding.installation);
    if (!staged) return fail(staged.error());
    if (!staged->previous) return fail(MigrationError::Binding);
    bool belongs =
        same_binding(staged->binding, binding) && staged->previous->leaf == candidate.leaf &&
        (!agreed || (staged->request.request != agreed->request && *staged->previous != *agreed)) &&
        selector_shows_request_progress(selectors[0], selectors[1], *staged, binding);
    if (!belongs) continue;
    if (result) return fail(MigrationError::Binding);
    if (auto done = complete_files(*directory, read->bytes); !done) return fail(done.error());
    result = PendingEnrollmentRequest{std::move(*staged), std::move(*directory)};
  }
  if (auto again = quorvan->revalidate(); !again) return fail(again.error());
  return result;
}

Outcome<bool> first_commit_interrupted(const Sealed& staged) {
  if (staged.previous) return false;
  auto credentials = platform::ProtectedDirectory::open(*credentials_path());
  if (!credentials) return fail(credentials.error());
  auto slots = open_credential_slot_set(std::move(*credentials), true);
  if (!slots) return fail(slots.error());
  std::vector<std::uint8_t> selectors[2];
  for (std::size_t b = 0; b < 2; ++b) {
    auto bytes = read_rotation_file(slots->file(2 + b), kRotationFileLimit);
    if (!bytes) return fail(bytes.error());
    selectors[b] = std::move(*bytes);
  }
  // Both selectors naming the request: that commit is complete, nothing is left to finish.
  if (selectors[0] == selectors[1]) return false;
  // A first identity goes to slot 0; a renewal writes slot 1 before it touches a selector.
  auto other_slot = read_rotation_file(slots->file(1), kRotationFileLimit);
  if (!other_slot) return fail(other_slot.error());
  if (!other_slot->empty()) return false;
  // Every selector that reads names this request as the first selection; one cut short reads as
  // nothing (the other still holds the old selection during a renewal, never so here).
  for (const auto& bytes : selectors) {
    auto selection = parse_selection(bytes);
    if (selection && (selection->installation != staged.binding.installation ||
                      selection->sequence != 1 || selection->request != staged.request.request)) {
      return false;
    }
  }
  return true;
}

Outcome<std::optional<PendingEnrollmentRequest>> find_interrupted_first_enrollment(
    const Binding& binding) {
  using Found = std::optional<PendingEnrollmentRequest>;
  auto data = quorvan_data_path();
  if (!data) return fail(data.error());
  auto quorvan = platform::ProtectedDirectory::open(*data);
  if (!quorvan) return fail(quorvan.error());
  if (!child_present(*quorvan, "Enrollment")) return Found{};
  auto directory = platform::ProtectedDirectory::open(*data / "Enrollment");
  if (!directory) return fail(directory.error());
  if (!child_present(*directory, kRequestFile)) return Found{};
  auto read = directory->read_file(kRequestFile, kSealedLimit);
  if (!read) return fail(read.error());
  auto staged = unseal_request(read->bytes, binding.installation);
  if (!staged) return fail(staged.error());
  if (!same_binding(staged->binding, binding)) return Found{};
  auto interrupted = first_commit_interrupted(*staged);
  if (!interrupted) return fail(interrupted.error());
  if (!*interrupted) return Found{};
  if (auto done = complete_files(*directory, read->bytes); !done) return fail(done.error());
  return Found{PendingEnrollmentRequest{std::move(*staged), std::move(*directory)}};
}

Outcome<PendingEnrollmentRequest> stage_identity_renewal(const InstallStoreView& store,
                                                         const EnrollmentContext& context,
                                                         std::string_view ca_pem) {
  auto checkpoint = store.load_store_checkpoint();
  if (!checkpoint) return fail(checkpoint.error());
  if (checkpoint->write_blocked) return fail(MigrationError::Persistence);
  if (checkpoint->phase != 8 || checkpoint->removal_recorded ||
      std::chrono::steady_clock::now() >= context.deadline ||
      context.installation != checkpoint->installation) {
    return fail(MigrationError::Binding);
  }
  auto path = credentials_path();
  if (!path) return fail(path.error());
  {
    auto credentials = platform::ProtectedDirectory::open(*path);
    if (!credentials) return fail(credentials.error());
    if (auto retired = refuse_during_retirement(*credentials); !retired) {
      return fail(retired.error());
    }
  }
  // A first enrollment whose commit was cut short left a selector behind, so the entry takes it
  // for an installed identity: its own request is the one to finish.
  auto first = find_interrupted_first_enrollment(context.binding);
  if (!first) return fail(first.error());
  if (*first) return std::move(**first);
  auto interrupted = find_interrupted_renewal(context.binding);
  if (!interrupted) return fail(interrupted.error());
  if (*interrupted) return std::move(**interrupted);

  auto credentials = platform::ProtectedDirectory::open(*path);
  if (!credentials) return fail(credentials.error());
  if (auto retired = refuse_during_retirement(*credentials); !retired) {
    return fail(retired.error());
  }
  auto slots = open_credential_slot_set(std::move(*credentials), true);
  if (!slots) return fail(slots.error());
  auto current = load_selected_identity(*slots, checkpoint->installation);
  if (!current) return fail(current.error());
  const Issued& issued = current->record.issued;
  if (!same_binding(issued.binding, context.binding)) return fail(MigrationError::Binding);
  auto now = unix_now_seconds();
  if (!now) return fail(MigrationError::Evidence);
  const Sealed& own = current->sealed;
  if (auto checked = verify_installed_issued_identity(issued, own.binding, own.request.request,
                                                      own.request.installation, own.key, ca_pem);
      !checked) {
    return fail(checked.error());
  }
  std::optional<Digest32> previous_leaf;
  if (*now < issued.expires_at) {
    if (!verify_issued_identity(issued, own.request, own.binding, ca_pem, own.key, *now)) {
      return fail(MigrationError::Evidence);
    }
    previous_leaf = current->selection.leaf;
  }
  auto data = quorvan_data_path();
  if (!data) return fail(data.error());
  auto directory = platform::ProtectedDirectory::open_creating(
      *data / renewal_directory_name(current->selection.leaf));
  if (!directory) return fail(directory.error());
  return persist_enrollment_request(std::move(*directory), context.binding, current->selection,
                                    previous_leaf, std::nullopt, false);
}

}  // namespace quorvan::quorvan_enrollment
