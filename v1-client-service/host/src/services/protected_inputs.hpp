#pragma once

// The protected inputs the production route service trusts: everything lies beside its program
// in the protected Boundary folder and is checked against the built-in trust anchor before
// anything is routed. The handles of the files read stay open while the inputs live.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/pipe/install_bindings.hpp"
#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "v1_data_plane/configuration/configuration_state.hpp"
#include "v1_data_plane/relays/service_tls_identity.hpp"

namespace quorvan::v1_client_service {

// The installation's issued identity as the protected credential store holds it.
struct IssuedIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
  v1_data_plane::IdentitySummary binding;
  // The whole record the store selected, which the request tasks check account sessions
  // against.
  api_types::Issued issued;
};

// Where the issued identity comes from. `load` fails with MigrationError::Evidence when no
// identity is recorded; `probe_folder` tells whether the credentials folder exists.
struct IssuedIdentitySource {
  std::function<base::Result<IssuedIdentity, migration::MigrationError>(
      const std::string& service_ca_pem, std::uint64_t unix_now)>
      load;
  std::function<base::Result<bool>()> probe_folder;
  // Set while the store behind this source cannot be used at all; loading then fails with it.
  std::optional<std::string> unavailable;

  // The protected credential store of the installation.
  static IssuedIdentitySource credential_store();
};

struct ProtectedInputsContext {
  v1_data_plane::ServiceClocks clocks;
  IssuedIdentitySource identity;
  std::function<base::Result<std::filesystem::path>()> program_path;
  std::string public_roots_pem;  // the public web PKI roots relay peer roots must not contain

  static base::Result<ProtectedInputsContext> production();
};

struct ProtectedServiceInputs {
  v1_data_plane::ConfigurationView view;
  platform::ProtectedDirectory folder;
  std::vector<platform::ProtectedFile> handles;
  v1_data_plane::StableConfigurationState stable;
  std::optional<IssuedIdentity> identity;
};

base::Result<std::string> read_protected_service_input(const platform::ProtectedDirectory& folder,
                                                       std::vector<platform::ProtectedFile>& kept,
                                                       std::string_view name, std::uint64_t limit);

base::Result<v1_data_plane::IdentitySummary> check_issued_identity_window(const v1_data_plane::IdentitySummary& binding);

base::Result<ProtectedServiceInputs> load_protected_service_inputs(
    const ProtectedInputsContext& context);

}  // namespace quorvan::v1_client_service
