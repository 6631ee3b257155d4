#pragma once

// One read-only pass over everything earlier editions of the product left on this machine, and
// the traces of a half-installed current edition beside them. Nothing is changed; absence is
// never an error; the first failure ends the pass.

#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/plan/earlier_snapshot.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

base::Result<migration::EarlierSnapshot, MigrationError> observe_earlier_installation();

// The key under HKEY_LOCAL_MACHINE exists in the view; any failure but absence is Native
// "RegOpenKeyExW.earlier_entry".
base::Result<bool, MigrationError> registry_key_present(std::string_view path, bool view64);
// The current edition's Uninstall key, in the 64-bit view or else the 32-bit one.
base::Result<bool, MigrationError> product_uninstall_key_present();

}  // namespace quorvan::quorvan_enrollment
