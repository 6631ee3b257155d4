#pragma once

// The filtering objects this product's drivers create, past and present, by their fixed keys,
// and the proof from the filtering engine itself that none of them exists (or only the durable
// admission objects do). Every check opens its own engine handle and a read-only transaction,
// which it aborts: nothing here adds, deletes or changes an object.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/filter_engine.hpp"
#include "platform/migration_error.hpp"
#include "quorvan_migration/public_no_owner.hpp"

namespace quorvan::migration {

using platform::MigrationError;
using platform::filtering::Guid;

// The four driver namespaces' providers, sublayers and callouts, then the admission objects,
// then the development driver's: 63 keys.
const std::vector<WfpNamespaceKey>& all_wfp_roots();
// The historical namespace's and the development driver's: 15 keys.
const std::vector<WfpNamespaceKey>& legacy_wfp_roots();
// The admission objects and the legacy roots, in the order of all the roots: 23 keys.
const std::vector<WfpNamespaceKey>& persistent_wfp_roots();

struct PublicAdmission {
  bool admission_observed = false;
  friend bool operator==(const PublicAdmission&, const PublicAdmission&) = default;
};

// Every key of `roots` is absent; with `allow_admission` an admission object may exist (and is
// reported). An object that exists, or an answer that contradicts itself, is Evidence; a lookup,
// engine or transaction failure is Native with the call's tag.
base::Result<PublicAdmission, MigrationError> check_wfp_roots_absent(
    const std::vector<WfpNamespaceKey>& roots, bool allow_admission);

base::Result<void, MigrationError> public_roots_absent();
base::Result<void, MigrationError> public_legacy_roots_absent();
base::Result<PublicAdmission, MigrationError> public_admission_presence();
base::Result<PublicAdmission, MigrationError> public_persistent_admission_presence();

// "a7e2a001-bfc9-5001-a270-316dc29e1101": lower case, without braces.
std::string key_text(const Guid& key);

}  // namespace quorvan::migration
