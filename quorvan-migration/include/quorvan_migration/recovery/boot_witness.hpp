#pragma once

// The boot witness: a volatile registry key "PublicKernelBootWitnessV1" under HKLM
// "SOFTWARE\Quorvan\Installer-Gen2", holding a random identity drawn when it was created.
// Finding the key with the identity recorded earlier proves that the machine has not restarted
// since; a missing key or another identity means a restart (or tampering). Keys are opened as
// links never followed and checked for owner and access list before every use.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/boot_witness.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_security.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

// The names and the record are the driver's, which reads the same witness.
inline constexpr std::string_view kBootWitnessKeyName = driver::kBootWitnessKeyChain[3];
inline constexpr std::string_view kBootWitnessValueName = driver::kBootWitnessValueName;
inline constexpr std::size_t kBootWitnessRecordBytes = driver::kBootWitnessBytes;
inline constexpr std::string_view kBootWitnessDomain = driver::kBootWitnessDomain;

// The owners a product key may have and the descriptor given to the keys created here.
struct RegistryKeyPolicy {
  std::vector<platform::Sid> owners;
  platform::ObjectSecurity descriptor;
};

enum class KeyCheck : std::uint8_t { relaxed, strict };

// SYSTEM, Administrators, TrustedInstaller and CREATOR OWNER; the descriptor
// "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)". Persistence when it cannot be converted.
base::Result<RegistryKeyPolicy, MigrationError> boot_witness_key_acl_policy();

// Not a registry link, owned by SYSTEM or Administrators (relaxed: also TrustedInstaller), and
// strict: exactly SYSTEM and Administrators with full rights inherited by subkeys, protected;
// relaxed: nobody else may change the key. Untrusted (Evidence for a missing descriptor).
base::Result<void, MigrationError> verify_registry_key_security(const platform::RegistryKey& key,
                                                                const RegistryKeyPolicy& policy,
                                                                KeyCheck mode);
// A non-volatile subkey cannot be made under it, tried in a transaction that is rolled back.
base::Result<void, MigrationError> prove_registry_key_volatile(const platform::RegistryKey& key);
// No subkeys and exactly `values` values, else Evidence.
base::Result<void, MigrationError> check_registry_key_counts(const platform::RegistryKey& key,
                                                             std::uint32_t values);
// Untrusted while the calling thread impersonates a client: these checks act in the process's
// own name only.
base::Result<void, MigrationError> refuse_impersonation();
// The root of the installer's evidence keys before an operation starts its work: no
// impersonation, and HKLM "SOFTWARE" a real key whose owner and access list pass the relaxed
// policy (Untrusted; Persistence when the policy cannot be built). Reads nothing under it.
base::Result<void, MigrationError> verify_witness_registry_root();
// A fresh 128-bit identity: 16 bytes from the system random source, Persistence when the source
// fails or gives all zeros.
base::Result<std::array<std::uint8_t, 16>, MigrationError> generate_nonzero_identity();

struct BootIdentity {
  std::uint64_t word1 = 0;
  std::uint64_t word2 = 0;
  friend bool operator==(const BootIdentity&, const BootIdentity&) = default;
};
// The identity as the 16 bytes a journal or reservation records: the two words little-endian,
// as the witness record holds them.
std::array<std::uint8_t, 16> boot_identity_bytes(const BootIdentity& identity);

std::array<std::uint8_t, kBootWitnessRecordBytes> build_boot_witness_record(
    const BootIdentity& identity);
// The identity of an open witness key holding exactly its one well-formed record; Evidence.
base::Result<BootIdentity, MigrationError> read_boot_witness_identity(
    const platform::RegistryKey& witness);

// An open, checked witness: the chain of product keys, the policy and the witness key, held
// open so that every recheck sees the very keys first checked.
class BootWitness {
 public:
  const BootIdentity& identity() const { return identity_; }

 private:
  friend base::Result<BootWitness, MigrationError> ensure_boot_witness(bool create);
  friend base::Result<BootIdentity, MigrationError> recheck_boot_witness(const BootWitness&);
  BootWitness(std::vector<platform::RegistryKey> chain, RegistryKeyPolicy policy,
              platform::RegistryKey witness, BootIdentity identity)
      : chain_(std::move(chain)),
        policy_(std::move(policy)),
        witness_(std::move(witness)),
        identity_(identity) {}
  std::vector<platform::RegistryKey> chain_;  // "SOFTWARE", "Quorvan", "Installer-Gen2"
  RegistryKeyPolicy policy_;
  platform::RegistryKey witness_;
  BootIdentity identity_;
};

// Opens the witness; with `create`, first makes whatever of the product keys and the witness
// is missing (a key that appears meanwhile is Untrusted, never adopted). Without `create` a
// missing witness is Untrusted. Refused on a thread that impersonates.
base::Result<BootWitness, MigrationError> ensure_boot_witness(bool create);
// Every check again; the identity must still be the one recorded when opened, else Binding.
base::Result<BootIdentity, MigrationError> recheck_boot_witness(const BootWitness& witness);

class ProtectedInstallStore;
// The store's "public-boot.origin" marker (at most 4,096 bytes) still holds exactly the store's
// current install anchor; Binding otherwise, Persistence while the store is busy.
base::Result<void, MigrationError> verify_boot_origin_unchanged(ProtectedInstallStore& store);

}  // namespace quorvan::migration
