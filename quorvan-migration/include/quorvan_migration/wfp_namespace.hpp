#pragma once

// The product's filtering-object keys of every namespace generation (the driver's four
// namespaces, the admission objects the driver keeps durably, the development driver's objects)
// and the check, from the filtering engine itself, that none of them exists. Nothing here adds,
// deletes or changes a filtering object: the one transaction it opens is read-only and aborted.

#include <vector>

#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "quorvan_migration/public_no_owner.hpp"

namespace quorvan::migration {

using platform::MigrationError;

// Every root key, in order: for the historical, native, stream and UDP namespaces in turn the
// provider, the sublayer and every callout of every role (the IPv4 callout before the IPv6 one);
// then the admission provider, sublayer and six callouts; then the development driver's
// provider, two sublayers and six callouts (63 entries).
std::vector<WfpNamespaceKey> product_wfp_root_keys();

// No object of `keys` exists: an existing one (or a lookup that answers success without an
// object, or not-found with one) is Evidence; any other lookup failure is Native with
// "FwpmProviderGetByKey0.public_absence", "FwpmSubLayerGetByKey0.public_absence" or
// "FwpmCalloutGetByKey0.public_absence". The engine's own failures are Native with
// "FwpmEngineOpen0.public_absence" (an open without a handle: Evidence),
// "FwpmTransactionBegin0.public_absence", and, replacing the outcome,
// "FwpmTransactionAbort0.public_absence" or "FwpmEngineClose0.public_absence".
base::Result<void, MigrationError> verify_wfp_keys_absent(const std::vector<WfpNamespaceKey>& keys);

// The check over every root key.
base::Result<void, MigrationError> verify_wfp_namespace_absent();

}  // namespace quorvan::migration
