/*
 * Starts enrollment from an install payload on disk. The payload is verified against the expected
 * manifest digest, then tied to the store by comparing its record digest with the journal's
 * candidate. Only then is the service CA read from it, checked against the release, and passed on
 * with the account record, keys and store view to run_installation_enrollment, whose plan is
 * returned. The first failing step ends the run with its error.
 */
#include "quorvan_enrollment/enrollment/installer_enrollment.hpp"

#include <string>

#include "quorvan_enrollment/enrollment/identity_enrollment.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_migration/plan/install_context.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;

// The service CA among the payload's members, in the fixed member order.
constexpr std::size_t kServiceCaMember = 5;

}  // namespace

Outcome<std::string> read_payload_service_ca(const std::filesystem::path& payload,
                                             const migration::InstallRelease& release) {
  // The CA sits at index 5, so a list of five members or fewer has none to read and counts as
  // missing evidence.
  if (release.members.size() <= kServiceCaMember) return fail(MigrationError::Evidence);
  const migration::Member& member = release.members[kServiceCaMember];
  auto ca = read_payload_file_bounded(payload / member.name, kTrustInputLimit);
  if (!ca.ok()) return fail(ca.error());
  const Digest32 digest = platform::sha256(ca.value());
  // The same bytes must match the member's size and digest and also the digest pinned in the
  // authority; agreement with just one of the two is not enough.
  if (ca.value().size() != member.bytes || digest != member.sha256 ||
      digest != release.authority.service_ca_sha256) {
    return fail(MigrationError::Binding);
  }
  return ca;
}

Outcome<RenewalPlan> enroll_installation_from_payload(migration::ProtectedInstallStore& store,
                                                      const std::filesystem::path& payload,
                                                      const migration::Wire& record,
                                                      const platform::X25519Key& private_key,
                                                      const EnrollmentApi& api) {
  auto expected = migration::expected_payload_manifest_digest();
  if (!expected.ok()) return fail(expected.error());
  auto loaded = migration::load_verified_install_payload(payload, expected.value());
  if (!loaded.ok()) return fail(loaded.error());
  // The busy check comes first: a store being written proves nothing about its candidate.
  if (migration::store_busy_or_sealed(store) || store.slots().ledger.pending) {
    return fail(MigrationError::plain(MigrationError::Variant::Persistence));
  }
  // Ties the payload to this store: a payload that verifies but is not the journal's current
  // candidate is refused.
  if (loaded->record_digest != migration::current_journal(store).candidate) {
    return fail(MigrationError::Binding);
  }
  auto ca = read_payload_service_ca(payload, loaded->release);
  if (!ca.ok()) return fail(ca.error());
  auto renewal = identity_credential_installed();
  if (!renewal.ok()) return fail(renewal.error());
  // The credential record carries no generation: the flow takes the backend's.
  EnrollmentInputs inputs;
  inputs.store = held_store_view(store);
  inputs.authority = loaded->release.authority;
  inputs.service_ca_certificate = std::move(ca).value();
  inputs.account = std::string(record.account.text);
  inputs.installation_public_key = std::string(record.installation_public_key.text);
  inputs.installation_private_key = private_key;
  inputs.bearer = std::string(record.bearer.text);
  inputs.renewal = renewal.value();
  inputs.api = api;
  return run_installation_enrollment(inputs);
}

}  // namespace quorvan::quorvan_enrollment
