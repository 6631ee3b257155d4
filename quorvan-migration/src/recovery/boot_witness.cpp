/*
 * Keeps a random identity for the current boot in a volatile registry key, which Windows discards
 * at shutdown, so the same value read twice means the same boot. Opening a witness walks from HKLM
 * SOFTWARE down to that key, checks the security of each step, proves the last key volatile and
 * reads its record, which is written first if the key was just created. The resulting BootWitness
 * keeps the handles open, and a recheck repeats the checks on those same handles. Both paths
 * refuse to run while the thread impersonates someone.
 */
#include "quorvan_migration/recovery/boot_witness.hpp"

#include <algorithm>

#include "driver/boot_witness.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/system_random.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/store_markers.hpp"

namespace quorvan::migration {

namespace {

using Variant = MigrationError::Variant;
namespace reg = platform::registry;
using platform::RegistryKey;

// Security for keys created here: owned by Administrators, with a protected access list that
// inherits nothing from above and gives SYSTEM and Administrators full access, passed on to
// subkeys.
constexpr std::string_view kPolicyDescriptor = "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Asks for the 64-bit view explicitly, so a 32-bit process would not be redirected to a separate
// copy of SOFTWARE.
constexpr std::uint32_t kChainAccess = reg::kKeyRead | reg::kKeyWow64_64Key;
constexpr std::uint32_t kCreateAccess = reg::kKeyCreateSubKey | reg::kKeySetValue;

MigrationError plain(Variant variant) {
  return MigrationError::plain(variant);
}

// A text that does not parse yields an empty Sid and no error, so callers pass fixed, well-formed
// strings.
platform::Sid sid(std::string_view text) {
  auto parsed = platform::sid_from_string(text);
  return parsed.ok() ? parsed.value() : platform::Sid{};
}

// Like the accessors below, parses its text once on first use and then returns the same object.
const platform::Sid& system_sid() {
  static const platform::Sid value = sid("S-1-5-18");
  return value;
}
const platform::Sid& administrators_sid() {
  static const platform::Sid value = sid("S-1-5-32-544");
  return value;
}
const platform::Sid& trusted_installer_sid() {
  static const platform::Sid value = sid(kTrustedInstaller);
  return value;
}
const platform::Sid& creator_owner_sid() {
  static const platform::Sid value = sid("S-1-3-0");
  return value;
}

// Writes the lowest byte first whatever the machine's own order: 0x0102 becomes 02 01 and six zero
// bytes. load_le64 reverses it exactly.
void store_le64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t load_le64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  // The cast must come before the shift; a plain byte would be promoted to int, which is too
  // narrow for shifts of 32 and more.
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

// High half first, two digits per byte: 0xAF gives "af", and a 16-byte nonce gives 32 characters.
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Opens one product key under `parent`, creating it when missing and `create` is set.
base::Result<RegistryKey, MigrationError> open_product_key(const RegistryKey& parent,
                                                           std::string_view name, bool create,
                                                           bool is_volatile,
                                                           const RegistryKeyPolicy& policy,
                                                           std::uint32_t access, bool& created) {
  // Reset first, so `created` is true only on the path that really made the key.
  // ensure_boot_witness relies on that to decide whether to write a record.
  created = false;
  // Opens the key itself even if it is a symbolic link, so a link cannot lead the walk to another
  // place.
  auto opened = platform::reg_open_key(parent, name, reg::kOptionOpenLink, access);
  if (opened.ok()) return std::move(opened.value());
  // Only a key that is plainly missing may be created. Any other failure, such as denied access,
  // is reported and not papered over with a new key.
  if (opened.error() != platform::win32::kFileNotFound || !create) {
    return base::fail(MigrationError::Untrusted);
  }
  const std::uint32_t options = is_volatile ? reg::kOptionVolatile : reg::kOptionNonVolatile;
  // The descriptor goes in with the creation, so the key never exists with a looser access list
  // that would need tightening afterwards.
  auto made = platform::reg_create_key(parent, name, options, access, &policy.descriptor);
  if (!made.ok()) return base::fail(MigrationError::Untrusted);
  // If someone else creates the key between the open and this call, the call opens theirs and says
  // so. That key is refused, since it was not made with our descriptor.
  if (made.value().disposition != reg::kCreatedNewKey) return base::fail(MigrationError::Untrusted);
  created = true;
  return std::move(made.value().key);
}

}  // namespace

// Succeeds only when the thread has no token of its own. An opened token means impersonation, and
// any other error leaves the question open, so both fail. Under impersonation the registry calls
// below would run with another account's rights.
base::Result<void, MigrationError> refuse_impersonation() {
  platform::TokenHandle token;
  const auto code = platform::open_thread_token(token);
  if (code == platform::win32::kNoToken) return {};
  return base::fail(MigrationError::Untrusted);
}

base::Result<RegistryKeyPolicy, MigrationError> boot_witness_key_acl_policy() {
  auto descriptor = platform::object_security_from_sddl(kPolicyDescriptor, 1);
  if (!descriptor.ok()) return base::fail(MigrationError::Persistence);
  RegistryKeyPolicy policy;
  policy.owners = {system_sid(), administrators_sid(), trusted_installer_sid(),
                   creator_owner_sid()};
  policy.descriptor = std::move(descriptor.value());
  return policy;
}

// The verdict comes from the driver's own trust check, so this program and the driver judge a key
// alike. Strict mode selects the rule for protected product keys; relaxed mode selects the rule
// for the SOFTWARE root, which this product does not own.
base::Result<void, MigrationError> verify_registry_key_security(const RegistryKey& key,
                                                                const RegistryKeyPolicy&,
                                                                KeyCheck mode) {
  const auto rule =
      mode == KeyCheck::strict ? driver::WitnessKeyRule::protected_key : driver::WitnessKeyRule::root;
  if (!driver::witness_key_trusted(key, rule)) return base::fail(MigrationError::Untrusted);
  return {};
}

// Probes the key under a fresh random name, so that two probes do not collide, and maps each
// result to its own error. Only a proven volatile key succeeds: on a persistent one the record
// would outlive a restart and pass an old boot off as the current one.
base::Result<void, MigrationError> prove_registry_key_volatile(const RegistryKey& key) {
  auto nonce = generate_nonzero_identity();
  if (!nonce.ok()) return base::fail(nonce.error());
  switch (driver::probe_key_volatility(key, "VolatilityProbe-" + lower_hex(nonce.value()), 5000)) {
    case driver::VolatilityProbe::volatile_key:
      return {};
    case driver::VolatilityProbe::no_transaction:
      return base::fail(plain(Variant::UnsupportedWindows));
    case driver::VolatilityProbe::not_reopened:
      return base::fail(MigrationError::Untrusted);
    case driver::VolatilityProbe::not_volatile:
      return base::fail(MigrationError::Evidence);
    case driver::VolatilityProbe::not_rolled_back:
      return base::fail(MigrationError::Persistence);
  }
  // Reached only if the probe returns a value outside the cases above; it counts as a failure.
  return base::fail(MigrationError::Evidence);
}

// Requires exactly the given number of values and no subkeys, so an extra entry in the witness key
// is an error and is not ignored.
base::Result<void, MigrationError> check_registry_key_counts(const RegistryKey& key,
                                                             std::uint32_t values) {
  auto info = platform::reg_query_info_key(key);
  if (!info.ok() || info.value().subkeys != 0 || info.value().values != values) {
    return base::fail(MigrationError::Evidence);
  }
  return {};
}

// Draws 16 random bytes. An all-zero draw is treated as a failure and not retried, because zero
// serves as "no identity" elsewhere: the reclaim pass refuses a request whose boot id is zero.
base::Result<std::array<std::uint8_t, 16>, MigrationError> generate_nonzero_identity() {
  std::array<std::uint8_t, 16> nonce{};
  if (!platform::fill_system_random(nonce).ok()) return base::fail(MigrationError::Persistence);
  if (std::all_of(nonce.begin(), nonce.end(), [](auto b) { return b == 0; })) {
    return base::fail(MigrationError::Persistence);
  }
  return nonce;
}

// word1 fills bytes 0 to 7 and word2 bytes 8 to 15, each lowest byte first, so {1, 2} gives 01 at
// byte 0 and 02 at byte 8. The reclaim request's boot id is compared with this form, so the layout
// must stay the same.
std::array<std::uint8_t, 16> boot_identity_bytes(const BootIdentity& identity) {
  std::array<std::uint8_t, 16> bytes{};
  store_le64(bytes.data(), identity.word1);
  store_le64(bytes.data() + 8, identity.word2);
  return bytes;
}

// Encoding is left to the driver's helper, whose counterpart decodes the record in
// read_boot_witness_identity. Change the layout there, not here.
std::array<std::uint8_t, kBootWitnessRecordBytes> build_boot_witness_record(
    const BootIdentity& identity) {
  const auto bytes = driver::encode_boot_witness(boot_identity_bytes(identity));
  std::array<std::uint8_t, kBootWitnessRecordBytes> record{};
  std::copy(bytes.begin(), bytes.end(), record.begin());
  return record;
}

// Accepts a key holding one binary value of the exact record size, then lets the driver's reader
// decode it. All failures give Evidence, so callers learn that the record is unusable but not
// which test it failed.
base::Result<BootIdentity, MigrationError> read_boot_witness_identity(const RegistryKey& witness) {
  if (!check_registry_key_counts(witness, 1).ok()) return base::fail(MigrationError::Evidence);
  auto value = platform::reg_query_value(witness, kBootWitnessValueName);
  if (!value.ok() || value.value().type != reg::kRegBinary ||
      value.value().data.size() != kBootWitnessRecordBytes) {
    return base::fail(MigrationError::Evidence);
  }
  const auto read = driver::read_boot_witness(value.value().data);
  if (!read) return base::fail(MigrationError::Evidence);
  const BootIdentity identity{load_le64(read->data()), load_le64(read->data() + 8)};
  // Counted again after the read, so an entry that appeared in the meantime spoils the result.
  if (!check_registry_key_counts(witness, 1).ok()) return base::fail(MigrationError::Evidence);
  return identity;
}

namespace {

// HKLM "SOFTWARE" itself, never a link it names, with an owner and access list that let nobody
// but the system's own accounts change it.
base::Result<RegistryKey, MigrationError> open_checked_software_key(
    const RegistryKeyPolicy& policy, std::uint32_t access) {
  auto software = platform::reg_open_key(RegistryKey::local_machine(), "SOFTWARE",
                                         reg::kOptionOpenLink, access);
  if (!software.ok()) return base::fail(MigrationError::Untrusted);
  // Relaxed because SOFTWARE is a system key and does not carry the product's protected
  // descriptor.
  if (auto checked = verify_registry_key_security(software.value(), policy, KeyCheck::relaxed);
      !checked.ok()) {
    return base::fail(checked.error());
  }
  return std::move(software.value());
}

}  // namespace

// Checks the starting point of the walk alone. It creates nothing and does not look for a witness,
// so it also works before one exists.
base::Result<void, MigrationError> verify_witness_registry_root() {
  if (auto self = refuse_impersonation(); !self.ok()) return self;
  auto policy = boot_witness_key_acl_policy();
  if (!policy.ok()) return base::fail(policy.error());
  auto software = open_checked_software_key(policy.value(), kChainAccess);
  if (!software.ok()) return base::fail(software.error());
  return {};
}

// With `create` false a missing key anywhere on the path is an error. With it true, missing keys
// are made from the top down, each one checked before the next is opened beneath it.
base::Result<BootWitness, MigrationError> ensure_boot_witness(bool create) {
  if (auto self = refuse_impersonation(); !self.ok()) return base::fail(self.error());
  auto policy = boot_witness_key_acl_policy();
  if (!policy.ok()) return base::fail(policy.error());

  std::vector<RegistryKey> chain;
  auto software =
      open_checked_software_key(policy.value(), kChainAccess | (create ? reg::kKeyCreateSubKey : 0));
  if (!software.ok()) return base::fail(software.error());
  chain.push_back(std::move(software.value()));
  // These parents are non-volatile and survive a restart; the volatile witness sits below them.
  // The reverse would not work, as Windows does not allow a persistent key under a volatile one.
  for (std::string_view name : {driver::kBootWitnessKeyChain[1], driver::kBootWitnessKeyChain[2]}) {
    bool created = false;
    auto key = open_product_key(chain.back(), name, create, false, policy.value(),
                                kChainAccess | (create ? kCreateAccess : 0), created);
    if (!key.ok()) return base::fail(key.error());
    if (auto checked = verify_registry_key_security(key.value(), policy.value(), KeyCheck::strict);
        !checked.ok()) {
      return base::fail(checked.error());
    }
    chain.push_back(std::move(key.value()));
  }

  bool created = false;
  // Unlike its parents, the witness is opened with the rights to create subkeys and set values
  // even when `create` is false.
  auto witness = open_product_key(chain.back(), kBootWitnessKeyName, create, true, policy.value(),
                                  kChainAccess | kCreateAccess, created);
  if (!witness.ok()) return base::fail(witness.error());
  if (auto checked =
          verify_registry_key_security(witness.value(), policy.value(), KeyCheck::strict);
      !checked.ok()) {
    return base::fail(checked.error());
  }
  // Done for a found key as well as a new one, and before the record is written or read, so an
  // identity is never taken from a persistent key.
  if (auto proved = prove_registry_key_volatile(witness.value()); !proved.ok()) {
    return base::fail(proved.error());
  }
  // An existing witness is left untouched, since overwriting it would change the identity in the
  // middle of a boot.
  if (created) {
    // Only a witness made here is written, and only while it is still empty.
    if (auto empty = check_registry_key_counts(witness.value(), 0); !empty.ok()) {
      return base::fail(empty.error());
    }
    auto nonce = generate_nonzero_identity();
    if (!nonce.ok()) return base::fail(nonce.error());
    BootIdentity drawn{load_le64(nonce.value().data()), load_le64(nonce.value().data() + 8)};
    const auto record = build_boot_witness_record(drawn);
    if (!platform::reg_set_value(witness.value(), kBootWitnessValueName, reg::kRegBinary, record)
             .ok()) {
      return base::fail(MigrationError::Persistence);
    }
  }
  // Read back from the registry even when just written, so the identity returned is the one stored
  // and not the one drawn.
  auto identity = read_boot_witness_identity(witness.value());
  if (!identity.ok()) return base::fail(identity.error());
  BootWitness opened(std::move(chain), std::move(policy.value()), std::move(witness.value()),
                     identity.value());
  // Checks the whole chain once more on the finished object, which catches a change made while the
  // walk was under way.
  if (auto again = recheck_boot_witness(opened); !again.ok()) return base::fail(again.error());
  return opened;
}

// Works on the handles held by the witness and opens nothing by name. It returns the identity as
// read now, after comparing it with the one stored at opening.
base::Result<BootIdentity, MigrationError> recheck_boot_witness(const BootWitness& witness) {
  if (auto self = refuse_impersonation(); !self.ok()) return base::fail(self.error());
  for (std::size_t i = 0; i < witness.chain_.size(); ++i) {
    // Entry 0 is SOFTWARE, checked by the relaxed rule as when it was opened; the product keys
    // after it are strict.
    const auto mode = i == 0 ? KeyCheck::relaxed : KeyCheck::strict;
    if (auto checked = verify_registry_key_security(witness.chain_[i], witness.policy_, mode);
        !checked.ok()) {
      return base::fail(checked.error());
    }
  }
  if (auto checked =
          verify_registry_key_security(witness.witness_, witness.policy_, KeyCheck::strict);
      !checked.ok()) {
    return base::fail(checked.error());
  }
  if (auto proved = prove_registry_key_volatile(witness.witness_); !proved.ok()) {
    return base::fail(proved.error());
  }
  auto identity = read_boot_witness_identity(witness.witness_);
  if (!identity.ok()) return base::fail(identity.error());
  // The record is valid here but belongs to a different identity, hence Binding and not Evidence.
  if (!(identity.value() == witness.identity_)) return base::fail(MigrationError::Binding);
  return identity.value();
}

// Three steps that each need the previous one to succeed: derive the anchor, load the checkpoint,
// then verify the public boot origin against the anchor. The checkpoint's content is not used
// here; it only has to load.
base::Result<void, MigrationError> verify_boot_origin_unchanged(ProtectedInstallStore& store) {
  auto anchor = derive_store_anchor(store);
  if (!anchor.ok()) return base::fail(anchor.error());
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  return verify_public_boot_origin(store, anchor.value());
}

}  // namespace quorvan::migration
