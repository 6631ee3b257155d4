/*
 * Builds the service's configuration view from the files beside its program and from the stored
 * identity. load_protected_service_inputs goes from the folder to the stable configuration, the
 * service CA, the identity and the permit, and stops at the first refusal. A missing identity is
 * not a refusal: the view then has neither an identity summary nor a transport. The files read on
 * the way are collected in one list that moves into the result.
 */
#include "protected_inputs.hpp"

#include <fstream>
#include <sstream>

#include "platform/files/machine_root.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"
#include "v1_data_plane/configuration/trust_anchor.hpp"

namespace quorvan::v1_client_service {

using namespace v1_data_plane;
using migration::MigrationError;

namespace {

using base::fail;

constexpr std::uint64_t kServiceCaLimit = 262'144;
constexpr std::uint64_t kPermitLimit = 32;
constexpr std::size_t kServiceCaCountLimit = 16;

}  // namespace

// load takes the time as its second argument but does not use it. Errors of either step pass
// through unchanged, since the loader tells a missing identity from a broken store by their
// variant.
IssuedIdentitySource IssuedIdentitySource::credential_store() {
  // The identity is the one the installation's credential slots select, verified now against
  // the service CA; the installation identifier comes from the protected install store.
  auto load = [](const std::string& service_ca_pem,
                 std::uint64_t) -> base::Result<IssuedIdentity, MigrationError> {
    auto checkpoint = quorvan_enrollment::installed_store_view().load_store_checkpoint();
    if (!checkpoint) return fail(checkpoint.error());
    auto verified = quorvan_enrollment::load_verified_identity_credential(checkpoint->installation,
                                                                          service_ca_pem);
    if (!verified) return fail(verified.error());
    const auto& issued = verified->issued;
    return IssuedIdentity{
        verified->certificate_pem, verified->private_key_pem,
        IdentitySummary{issued.binding.account, issued.binding.device, issued.binding.generation,
                        issued.not_before, issued.expires_at},
        issued};
  };
  auto probe = []() -> base::Result<bool> {
    auto folder = quorvan_enrollment::open_existing_credentials_directory();
    if (!folder)
      return fail(protected_input_refused(migration::migration_error_text(folder.error())));
    // An absent folder is an empty value and so false, not a failure; failing to look is an error.
    return folder->has_value();
  };
  return {load, probe, std::nullopt};
}

base::Result<ProtectedInputsContext> ProtectedInputsContext::production() {
  std::ifstream in(std::string(platform::kPublicRootBundle), std::ios::binary);
  std::ostringstream roots;
  roots << in.rdbuf();
  return ProtectedInputsContext{ServiceClocks::production(),
                                IssuedIdentitySource::credential_store(),
                                platform::current_program_path, roots.str()};
}

base::Result<std::string> read_protected_service_input(const platform::ProtectedDirectory& folder,
                                                       std::vector<platform::ProtectedFile>& kept,
                                                       std::string_view name, std::uint64_t limit) {
  auto read = folder.read_file(name, limit);
  if (!read) return fail(protected_input_refused(read.error()));
  // An empty file is refused like an unreadable one, and its handle is not added to kept.
  if (read->bytes.empty()) return fail("empty protected release input");
  kept.push_back(std::move(read->file));
  return std::string(read->bytes.begin(), read->bytes.end());
}

base::Result<IdentitySummary> check_issued_identity_window(const IdentitySummary& binding) {
  // The start must lie before the end: 100 to 101 passes, 100 to 100 does not. The current time
  // plays no part here.
  if (binding.generation == 0 || binding.not_before >= binding.expires_at) {
    return fail("issued identity window");
  }
  return binding;
}

base::Result<ProtectedServiceInputs> load_protected_service_inputs(
    const ProtectedInputsContext& context) {
  auto program = context.program_path();
  if (!program) return fail(program.error());
  const std::filesystem::path directory = program->parent_path();
  // A bare file name has an empty parent, which would otherwise be taken as the folder to open.
  if (directory.empty() || !program->has_parent_path()) {
    return fail("service executable directory unavailable");
  }
  auto folder = platform::ProtectedDirectory::open(directory);
  if (!folder) return fail(protected_input_refused(folder.error()));
  auto stable = create_stable_configuration_state(directory, context.clocks);
  if (!stable) return fail(stable.error());

  std::vector<platform::ProtectedFile> kept;
  auto ca = read_protected_service_input(*folder, kept, "gen2-service-ca.pem", kServiceCaLimit);
  if (!ca) return fail(ca.error());
  // The CA text is held against the digest in the stable state before it is parsed or used to
  // build roots.
  if (auto ok = check_stable_trust_input(*ca, stable->authority.service_ca_sha256); !ok) {
    return fail(ok.error());
  }
  auto certificates = platform::read_pem_certificates(*ca);
  if (!certificates) return fail(certificates.error());
  // One to 16 certificates pass; none or 17 is refused.
  if (certificates->empty() || certificates->size() > kServiceCaCountLimit) {
    return fail("service CA count");
  }
  auto roots = platform::build_relay_peer_roots(*certificates, context.public_roots_pem);
  if (!roots) return fail(roots.error());

  auto unix_now = context.clocks.unix_now();
  if (!unix_now) return fail(unix_now.error());
  if (context.identity.unavailable) return fail(*context.identity.unavailable);
  std::optional<IssuedIdentity> identity;
  auto loaded = context.identity.load(*ca, *unix_now);
  // Three failures are told apart. Evidence means no identity is recorded, and loading goes on
  // without one. Persistence goes on too if the credentials folder is absent, but is refused if
  // the folder exists, since a store that is there and cannot be read must not pass for a missing
  // one. Any other failure is refused.
  if (loaded) {
    identity = std::move(*loaded);
  } else if (loaded.error() == MigrationError::Persistence) {
    auto present = context.identity.probe_folder();
    if (!present) return fail(present.error());
    if (*present)
      return fail(protected_input_refused(migration::migration_error_text(loaded.error())));
  } else if (loaded.error() != MigrationError::Evidence) {
    return fail(protected_input_refused(migration::migration_error_text(loaded.error())));
  }

  std::optional<IdentitySummary> summary;
  std::optional<ServiceTlsIdentity> tls_identity;
  if (identity) {
    auto window = check_issued_identity_window(identity->binding);
    if (!window) return fail(window.error());
    summary = *window;
    // The leaf is not used afterwards: this call serves to refuse a chain or key that does not
    // load with the CA, before the pair is parsed for the transport.
    auto leaf = platform::load_relay_client_identity(*ca, identity->certificate_chain_pem,
                                                     identity->private_key_pem);
    if (!leaf) return fail(leaf.error());
    auto parsed =
        parse_service_tls_identity(identity->certificate_chain_pem, identity->private_key_pem);
    if (!parsed) return fail(parsed.error());
    tls_identity = std::move(*parsed);
  }

  auto permit = read_protected_service_input(*folder, kept, "gen2-permit.pub", kPermitLimit);
  if (!permit) return fail(permit.error());
  // The authority judges the permit together with the CA here, before the transport is built from
  // it.
  if (auto ok = check_production_trust_inputs(stable->authority, *ca, *permit); !ok) {
    return fail(ok.error());
  }

  std::shared_ptr<const TransportClientContext> transport;
  if (tls_identity) {
    auto built = build_transport_client_context(*roots, *tls_identity, *permit);
    if (!built) return fail(built.error());
    transport = std::move(*built);
  }

  ConfigurationView view;
  view.targets = stable->routing.targets;
  view.identity = summary;
  view.sequence = stable->current->configuration.sequence;
  view.current_sequence = stable->current_sequence;
  view.expiry = stable->expiry;
  view.configuration = stable->current;
  view.transport = std::move(transport);
  view.approvals = stable->approvals;
  view.family = stable->routing.family;
  // The view was filled first because stable and identity are moved away here.
  return ProtectedServiceInputs{std::move(view), std::move(*folder), std::move(kept),
                                std::move(*stable), std::move(identity)};
}

}  // namespace quorvan::v1_client_service
