#pragma once

// The one-shot proof, without an install context, that what is installed on the machine is
// exactly the installation the protected install store records: the store's files, the
// installed release record, the Boundary members, the product's service registrations, the
// driver service with its driver-store package and loaded image, and the deployment code's own
// checks of the service CA and the client payload, which the caller hands in.

#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

class ProtectedStoreSnapshot;

struct InstalledPairChecks {
  // The credential retirement check over the installation and the service CA bytes: the
  // installation of the retirement record it wrote, if it wrote one.
  std::function<base::Result<std::optional<Id16>, MigrationError>(const Id16& installation,
                                                                  std::string_view service_ca)>
      credential_retirement;
  // The client boundary payload check with the installed release.
  std::function<base::Result<void, MigrationError>(const InstallRelease& release)> client_payload;
};

// Under this thread's trusted digest (none: Untrusted; not the store's candidate: Binding);
// changed members or package members are Binding, refused signatures Untrusted, a retirement
// record of another installation Binding; every called check's error passes through.
base::Result<void, MigrationError> observe_installed_pair(const ProtectedStoreSnapshot& store,
                                                          const InstalledPairChecks& checks);

}  // namespace quorvan::migration
