#include "quorvan_enrollment/enrollment/identity_enrollment.hpp"

#include <chrono>
#include <optional>

#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_enrollment/enrollment/enrollment_flow.hpp"
#include "quorvan_enrollment/enrollment/enrollment_proof.hpp"
#include "quorvan_enrollment/enrollment/enrollment_requests.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"
#include "quorvan_migration/operations/handoff_runtime.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Clock = std::chrono::steady_clock;

bool reached(Clock::time_point deadline) { return !(Clock::now() < deadline); }

bool bearer_sendable(std::string_view bearer) {
  if (bearer.empty() || bearer.size() > kBearerLimit) return false;
  for (unsigned char c : bearer) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The generation the caller gave, or else the backend's for this bearer, account and device.
boost::asio::awaitable<Outcome<std::uint64_t>> account_generation(
    const EnrollmentInputs& inputs, const backend_client::Client& client, const std::string& device,
    Clock::time_point deadline) {
  if (inputs.generation) co_return *inputs.generation;
  co_return co_await get_account_generation(client, inputs.bearer, inputs.account, device,
                                            deadline);
}

}  // namespace

EnrollmentInputs::~EnrollmentInputs() { platform::secure_wipe(installation_private_key); }
CredentialsEntryInputs::~CredentialsEntryInputs() {
  platform::secure_wipe(installation_private_key);
}

bool enrollment_record_differs(const Issued& a, const Issued& b) {
  return a.schema != b.schema || !same_binding(a.binding, b.binding) || a.request != b.request ||
         a.leaf_sha256 != b.leaf_sha256 || a.ca_sha256 != b.ca_sha256 ||
         a.not_before != b.not_before || a.expires_at != b.expires_at ||
         a.certificate_pem != b.certificate_pem;
}

boost::asio::awaitable<Outcome<RenewalPlan>> enroll_installation_identity(
    const EnrollmentInputs& inputs) {
  // The private key must be the public key's.
  auto derived = installation_public_key_text(inputs.installation_private_key);
  if (!derived.ok() || *derived != inputs.installation_public_key) {
    co_return base::fail(MigrationError::Binding);
  }
  // The store: not busy, no removal, a fresh install, a credential may be written in its
  // phase.
  auto checkpoint = inputs.store.load_store_checkpoint();
  if (!checkpoint.ok()) co_return base::fail(checkpoint.error());
  if (checkpoint->write_blocked) co_return base::fail(MigrationError::Persistence);
  // Credentials are written only for an install of our own on a clean machine, never while a
  // removal is under way.
  if (checkpoint->removal_recorded || !checkpoint->fresh_origin) {
    co_return base::fail(MigrationError::Binding);
  }
  auto allowed = assess_credential_write_state(checkpoint->phase, inputs.renewal, false);
  if (!allowed.ok()) co_return base::fail(allowed.error());
  if (!*allowed) co_return base::fail(MigrationError::Binding);
  const Id16 installation = checkpoint->installation;
  const migration::Expected store_identity = checkpoint->installation_identity;
  // The anchor names the service CA the issued identity must chain to.
  if (!api_types::validate_configuration_authority(inputs.authority).ok()) {
    co_return base::fail(MigrationError::Untrusted);
  }
  // The client for the lookup, and the start of the budget.
  auto client = build_enrollment_client(inputs.api);
  if (!client.ok()) co_return base::fail(client.error());
  const auto start = Clock::now();
  // A real installation and a bearer that may be sent.
  if (all_zero(installation) || !bearer_sendable(inputs.bearer)) {
    co_return base::fail(MigrationError::Untrusted);
  }
  auto device = installation_key_id(inputs.installation_public_key);
  if (!device.ok()) co_return base::fail(MigrationError::Binding);
  if (start > Clock::time_point::max() - kEnrollmentBudget) {
    co_return base::fail(MigrationError::Evidence);
  }
  const auto deadline = start + kEnrollmentBudget;

  // The device the backend registered for the account.
  auto registered = co_await get_backend_json<Registered>(
      *client, std::string(kRegisteredDevicePath), inputs.bearer, deadline);
  if (!registered.ok()) co_return base::fail(registered.error());
  if (!is_canonical_device_uuid(registered->registered_device_id)) {
    co_return base::fail(MigrationError::Binding);
  }
  // The account's credential generation the identity is to be bound to.
  auto generation = co_await account_generation(inputs, *client, *device, deadline);
  if (!generation.ok()) co_return base::fail(generation.error());
  // The installation the backend holds for that device.
  auto held = co_await post_enrollment_operation<RegisteredInstallation>(
      inputs.api, "installation", inputs.bearer, kInstallationBody);
  if (!held.ok()) co_return base::fail(held.error());
  if (held->installation && all_zero(*held->installation)) {
    co_return base::fail(MigrationError::Evidence);
  }
  if (reached(deadline)) co_return base::fail(MigrationError::Evidence);

  // The context everything after this is checked against.
  EnrollmentContext context;
  context.deadline = deadline;
  context.installation = installation;
  context.binding.account = inputs.account;
  context.binding.device = *device;
  context.binding.registered_device = registered->registered_device_id;
  context.binding.installation = installation;
  context.binding.generation = generation.value();
  context.registered_installation = held->installation;
  const Digest32 service_ca_sha256 = inputs.authority.service_ca_sha256;

  // Staged before anything about it is sent.
  auto pending = inputs.renewal ? stage_identity_renewal(inputs.store, context,
                                                         inputs.service_ca_certificate)
                                : stage_enrollment_request(inputs.store, context);
  if (!pending.ok()) co_return base::fail(pending.error());
  const Sealed& staged = pending->sealed;
  // The binding the proof and the issued identity are checked against.
  const Binding binding = clone_enrollment_binding(context);

  // The challenge, answered only when it is for this request and binding.
  auto challenge = co_await post_enrollment_operation<EnrollmentChallenge>(
      inputs.api, "begin", inputs.bearer, staged.request);
  if (!challenge.ok()) co_return base::fail(challenge.error());
  auto now = unix_now_seconds();
  if (!now.ok()) co_return base::fail(MigrationError::Evidence);
  auto proof = build_enrollment_proof(staged, *challenge, binding,
                                      inputs.installation_private_key, *now);
  if (!proof.ok()) co_return base::fail(MigrationError::Evidence);

  // Finish.
  FinishBody finish{installation, std::move(*proof)};
  auto issued = co_await post_enrollment_operation<Issued>(inputs.api, "finish", inputs.bearer,
                                                           finish);
  if (!issued.ok()) co_return base::fail(issued.error());
  // Still in budget, and the CA given is the one the anchor names.
  const auto ca_digest = platform::sha256(inputs.service_ca_certificate);
  if (reached(deadline) ||
      !std::equal(ca_digest.begin(), ca_digest.end(), service_ca_sha256.begin())) {
    co_return base::fail(MigrationError::Binding);
  }
  // The backend's status of what it issued must be the same record.
  StatusBody status{installation, issued->leaf_sha256};
  auto confirmed = co_await post_enrollment_operation<Issued>(inputs.api, "status",
                                                              inputs.bearer, status);
  if (!confirmed.ok()) co_return base::fail(confirmed.error());
  if (enrollment_record_differs(*confirmed, *issued)) co_return base::fail(MigrationError::Binding);

  // The identity belongs to this request, binding and CA and is within its window.
  now = unix_now_seconds();
  if (!now.ok()) co_return base::fail(MigrationError::Evidence);
  if (!verify_issued_identity(*issued, staged.request, binding, inputs.service_ca_certificate,
                              staged.key, *now)
           .ok()) {
    co_return base::fail(MigrationError::Evidence);
  }
  // Tighten the deadline to the identity's remaining life, at most 5 s.
  if (reached(deadline)) co_return base::fail(MigrationError::Evidence);
  now = unix_now_seconds();
  if (!now.ok() || !(*now < issued->expires_at)) co_return base::fail(MigrationError::Evidence);
  const auto left = std::chrono::seconds(std::min<std::uint64_t>(issued->expires_at - *now, 5));
  const auto commit_deadline = std::min(deadline, Clock::now() + left);

  // Commit, then read back what was installed.
  IssuedEnrollment enrollment{*issued, commit_deadline};
  if (auto installed = install_issued_identity(inputs.store, *pending, enrollment,
                                               inputs.service_ca_certificate);
      !installed.ok()) {
    co_return base::fail(installed.error());
  }
  auto loaded = load_verified_identity_credential(installation, inputs.service_ca_certificate);
  if (!loaded.ok()) co_return base::fail(loaded.error());
  if (enrollment_record_differs(loaded->issued, *issued)) {
    co_return base::fail(MigrationError::Binding);
  }
  // The store is still the one this identity was enrolled for.
  auto after = inputs.store.load_store_checkpoint();
  if (!after.ok()) co_return base::fail(after.error());
  if (after->write_blocked) co_return base::fail(MigrationError::Persistence);
  if (after->installation != installation ||
      installation_identity_differs(after->installation_identity, store_identity)) {
    co_return base::fail(MigrationError::Binding);
  }
  // When the new identity is to be renewed.
  co_return plan_identity_renewal(*loaded);
}

Outcome<RenewalPlan> run_installation_enrollment(const EnrollmentInputs& inputs) {
  // The step's own runtime, dropped when the step ends.
  auto runtime = base::Runtime::build();
  if (!runtime.ok()) return base::fail(MigrationError::Persistence);
  auto flow = enroll_installation_identity(inputs);
  return migration::run_handoff_flow(*runtime.value(), std::move(flow));
}

Outcome<RenewalPlan> run_credentials_entry(const CredentialsEntryInputs& inputs,
                                           const InstalledTrustSource& trust) {
  auto checkpoint = inputs.store.load_store_checkpoint();
  if (!checkpoint.ok()) return base::fail(checkpoint.error());
  if (checkpoint->write_blocked) return base::fail(MigrationError::Persistence);
  if (checkpoint->phase != kCommittedPhase) return base::fail(MigrationError::Binding);
  auto renewal = identity_credential_installed();
  if (!renewal.ok()) return base::fail(renewal.error());
  std::optional<InstalledTrustInputs> held;
  auto installed_trust = [&]() -> Outcome<InstalledServiceTrust> {
    if (trust) return trust();
    auto loaded = load_installed_service_trust(inputs.store);
    if (!loaded.ok()) return base::fail(loaded.error());
    held.emplace(std::move(loaded).value());
    return InstalledServiceTrust{held->release.authority, held->service_ca_certificate};
  }();
  if (!installed_trust.ok()) return base::fail(installed_trust.error());

  EnrollmentInputs flow;
  flow.store = inputs.store;
  flow.authority = installed_trust->authority;
  flow.service_ca_certificate = installed_trust->service_ca_certificate;
  flow.account = inputs.account;
  flow.installation_public_key = inputs.installation_public_key;
  flow.installation_private_key = inputs.installation_private_key;
  flow.bearer = inputs.bearer;
  flow.generation = inputs.generation;
  flow.renewal = *renewal;
  flow.api = inputs.api;
  return run_installation_enrollment(flow);
}

Outcome<RenewalPlan> run_credential_enrollment(const InstallStoreView& store,
                                               const migration::Wire& record,
                                               const platform::X25519Key& private_key,
                                               const EnrollmentApi& api,
                                               const InstalledTrustSource& trust) {
  CredentialsEntryInputs entry;
  entry.store = store;
  entry.account = std::string(record.account.text);
  entry.installation_public_key = std::string(record.installation_public_key.text);
  entry.installation_private_key = private_key;
  entry.bearer = std::string(record.bearer.text);
  entry.api = api;
  return run_credentials_entry(entry, trust);
}

}  // namespace quorvan::quorvan_enrollment
