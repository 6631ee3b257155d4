#include "driver/boot_witness.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/little_endian.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/model/registry.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::driver {

namespace {
platform::Sha256Digest witness_digest(ByteView head) {
  return platform::sha256_with_domain(
      kBootWitnessDomain, std::string_view(reinterpret_cast<const char*>(head.data()), 24));
}
}  // namespace

Bytes encode_boot_witness(const Id16& boot_identity) {
  Bytes out(kBootWitnessBytes, 0);
  std::memcpy(out.data(), "QVPB", 4);
  base::store_le<std::uint32_t>(out.data() + 4, 1);
  std::copy(boot_identity.begin(), boot_identity.end(), out.begin() + 8);
  const auto digest = witness_digest(ByteView(out.data(), 24));
  std::copy(digest.begin(), digest.end(), out.begin() + 24);
  return out;
}

std::optional<Id16> read_boot_witness(ByteView value) {
  if (value.size() != kBootWitnessBytes) return std::nullopt;
  if (std::memcmp(value.data(), "QVPB", 4) != 0) return std::nullopt;
  if (base::load_le<std::uint32_t>(value.data() + 4) != 1) return std::nullopt;
  Id16 identity{};
  std::copy(value.begin() + 8, value.begin() + 24, identity.begin());
  if (std::all_of(identity.begin(), identity.end(), [](auto b) { return b == 0; })) {
    return std::nullopt;
  }
  const auto digest = witness_digest(value.first(24));
  if (!std::equal(digest.begin(), digest.end(), value.begin() + 24)) return std::nullopt;
  return identity;
}

namespace {

platform::Sid well_known(std::string_view text) {
  auto parsed = platform::sid_from_string(text);
  return parsed.ok() ? parsed.value() : platform::Sid{};
}

const platform::Sid& system_sid() {
  static const platform::Sid value = well_known("S-1-5-18");
  return value;
}
const platform::Sid& administrators_sid() {
  static const platform::Sid value = well_known("S-1-5-32-544");
  return value;
}
const platform::Sid& trusted_installer_sid() {
  static const platform::Sid value =
      well_known("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  return value;
}
const platform::Sid& creator_owner_sid() {
  static const platform::Sid value = well_known("S-1-3-0");
  return value;
}

constexpr std::uint8_t kHighestAceFlags = 0x1F;
// Set value, create subkey, create link, delete, write DAC, write owner, maximum allowed,
// generic all, generic write.
constexpr std::uint32_t kChangingRights = 0x520D0026;

bool protected_list_holds(const platform::ObjectSecurity& s) {
  if (!s.dacl_protected || s.dacl.size() != 2) return false;
  bool system = false;
  bool administrators = false;
  for (const auto& entry : s.dacl) {
    if (entry.type != platform::kAccessAllowedAceType ||
        entry.flags != platform::kContainerInheritAce ||
        entry.mask != platform::registry::kKeyAllAccess) {
      return false;
    }
    if (entry.sid == system_sid() && !system) {
      system = true;
    } else if (entry.sid == administrators_sid() && !administrators) {
      administrators = true;
    } else {
      return false;
    }
  }
  return system && administrators;
}

bool root_list_holds(const platform::ObjectSecurity& s) {
  for (const auto& entry : s.dacl) {
    if (entry.type != platform::kAccessAllowedAceType ||
        (entry.flags & platform::kInheritOnlyAce) != 0 || (entry.mask & kChangingRights) == 0) {
      continue;
    }
    if (entry.sid != system_sid() && entry.sid != administrators_sid() &&
        entry.sid != trusted_installer_sid() && entry.sid != creator_owner_sid()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool witness_key_trusted(const platform::RegistryKey& key, WitnessKeyRule rule) {
  // A link is refused as itself: its target is never looked at.
  auto link = platform::reg_query_value(key, "SymbolicLinkValue");
  if (link.ok() || link.error() != platform::win32::kFileNotFound) return false;
  auto security = platform::get_key_security(key);
  if (!security.ok()) return false;
  const auto& s = security.value();
  if (!s.owner || !s.dacl_present) return false;
  const bool owner_allowed = *s.owner == system_sid() || *s.owner == administrators_sid() ||
                             (rule == WitnessKeyRule::root && *s.owner == trusted_installer_sid());
  if (!owner_allowed) return false;
  for (const auto& entry : s.dacl) {
    if (entry.type != platform::kAccessAllowedAceType &&
        entry.type != platform::kAccessDeniedAceType) {
      return false;
    }
    if (entry.flags > kHighestAceFlags || !platform::is_valid_sid(entry.sid)) return false;
  }
  return rule == WitnessKeyRule::root ? root_list_holds(s) : protected_list_holds(s);
}

VolatilityProbe probe_key_volatility(const platform::RegistryKey& key, std::string_view child,
                                     std::uint32_t timeout_ms) {
  namespace reg = platform::registry;
  auto transaction = platform::RegistryTransaction::create(timeout_ms);
  if (!transaction.ok()) return VolatilityProbe::no_transaction;
  auto& tx = transaction.value();
  VolatilityProbe outcome = VolatilityProbe::volatile_key;
  auto again =
      tx.open_key(key, "", 0, reg::kKeyRead | reg::kKeyCreateSubKey | reg::kKeyWow64_64Key);
  if (!again.ok()) {
    outcome = VolatilityProbe::not_reopened;
  } else {
    auto made =
        tx.create_key(again.value(), child, reg::kOptionNonVolatile, reg::kKeyAllAccess, nullptr);
    if (made.ok() || made.error() != platform::win32::kChildMustBeVolatile) {
      outcome = VolatilityProbe::not_volatile;
    }
  }
  if (!tx.rollback().ok()) return VolatilityProbe::not_rolled_back;
  return outcome;
}

}  // namespace quorvan::driver
