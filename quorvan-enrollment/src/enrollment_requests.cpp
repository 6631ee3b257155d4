/*
 * Keeps one sealed enrollment request, with its private key, on disk so that a repeated attempt
 * can pick it up again. stage_enrollment_request checks the store and opens the folder;
 * persist_enrollment_request then reads what is already staged, and decide chooses to reuse,
 * replace or refuse it. The request file holds the sealed bytes and the ready file their SHA-256,
 * which is written last. The protected directory is moved along the calls and ends up in the
 * returned PendingEnrollmentRequest.
 */
#include "quorvan_enrollment/enrollment_requests.hpp"

#include <chrono>
#include <filesystem>

#include "platform/crypto.hpp"
#include "platform/enrollment_certificates.hpp"
#include "platform/write_stops.hpp"
#include "quorvan_enrollment/exact_files.hpp"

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

// Picks what happens to a stored request. An exact match is reused; otherwise the generation
// decides: stored 3 against a current 4 is replaced, stored 3 against 2 is refused. At equal
// generations the previous leaf and the replacement settle it.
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
  // The generations are equal from here on. With a leaf on both sides, only a request that is
  // still this installation's own and names the same leaf is kept.
  if (begin.previous.has_value() && previous_leaf.has_value()) {
    return still_own && begin.previous == previous_leaf ? Outcome3::reuse : Outcome3::refuse;
  }
  // The stored request names a leaf but the caller passes none; it gives way only if a previous
  // selection is expected and the replacement is unchanged.
  if (begin.previous.has_value()) {
    return expected_previous.has_value() && begin.replace_installation == replacement
               ? Outcome3::replace
               : Outcome3::refuse;
  }
  return still_own && !previous_leaf.has_value() ? Outcome3::reuse : Outcome3::refuse;
}

// Writes both files from the sealed bytes already on disk, so a run that stopped between them ends
// with both in place.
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
  // No request file may exist at this point; overwriting one would lose the private key sealed in
  // it.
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
  // The JSON holds the private key in the clear, so it is wiped before the sealing result is
  // looked at, on failure as well.
  wipe(plain);
  if (!bytes) return fail(bytes.error());
  auto file = directory.create_file(kRequestFile);
  if (!file) return fail(MigrationError::Persistence);
  if (!file->overwrite(as_text(*bytes))) return fail(MigrationError::Persistence);
  platform::passed_durable_write();
  // Read back and compared before the ready file is written, so that file is not made for bytes
  // that did not reach the request file whole.
  auto back = read_rotation_file(*file, kSealedLimit);
  if (!back || *back != *bytes) return fail(MigrationError::Persistence);
  if (auto ready = write_exact_file_at(directory, kReadyFile, ready_bytes(*bytes)); !ready) {
    return fail(ready.error());
  }
  if (auto again = directory.revalidate(); !again) return fail(again.error());
  return PendingEnrollmentRequest{std::move(sealed), std::move(directory)};
}

}  // namespace

// Fills in the random request id, the certificate request and its key. The binding, the
// replacement and the previous selection are left for create_request to set before sealing.
base::Result<Sealed> generate_tls_key_request(const Id16& installation,
                                              const std::optional<Digest32>& previous) {
  Sealed out;
  out.schema = 1;
  if (!platform::random_bytes(out.request.request)) return fail("random source");
  if (all_zero(out.request.request)) return fail("random zero");
  auto made = platform::generate_tls_key_request(installation);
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
    // Only a missing file leads to a new request. One that is there but cannot be read is left
    // alone and refused.
    if (child_present(directory, kRequestFile)) return fail(MigrationError::Binding);
    return create_request(std::move(directory), binding, expected_previous, previous_leaf,
                          replacement);
  }
  // The entropy comes from the installation id, as in create_request, so sealing and unsealing
  // must be given the same one.
  auto plain = unseal_credential_bytes(read->bytes, credential_entropy(binding.installation));
  if (!plain) return fail(plain.error());
  auto stored = base::json::read_json<Sealed>(as_text(*plain));
  // Wiped before the parse result is checked, so malformed contents are covered too.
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
  // Only a reuse under the same binding skips this test. Any other reuse or replacement must be
  // for the same account, device, registered device and installation.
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
      // Removing a ready file that is already missing is no error, so a request without one can
      // still be replaced.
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
  // At most one of the two is set: a different registered installation becomes the one to replace,
  // this installation itself sets replaces_own, and none leaves both unset.
  if (context.registered_installation) {
    if (*context.registered_installation == context.installation) {
      replaces_own = true;
    } else {
      replacement = context.registered_installation;
    }
  }
  // No previous selection or leaf is passed, so a stored request that carries a previous selection
  // is refused.
  return persist_enrollment_request(std::move(*directory), context.binding, std::nullopt,
                                    std::nullopt, replacement, replaces_own);
}

}  // namespace quorvan::quorvan_enrollment
