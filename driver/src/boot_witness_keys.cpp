#include "driver/boot_witness_keys.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "driver/boot_witness.hpp"
#include "driver/native_codes.hpp"

namespace quorvan::driver {

namespace {

namespace reg = platform::registry;

constexpr std::uint32_t kReadAccess = 0x20019;
constexpr std::uint32_t kWitnessAccess = 0x2001D;
constexpr std::uint32_t kProbeTimeoutMs = 10'000;

WitnessKeyRule rule_of(std::size_t step) {
  return step == 0 ? WitnessKeyRule::root : WitnessKeyRule::protected_key;
}

std::string probe_name(const std::array<std::uint8_t, 16>& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "Probe-";
  for (const auto b : uuid) {
    name.push_back(kDigits[b >> 4]);
    name.push_back(kDigits[b & 15]);
  }
  return name;
}

}  // namespace

std::uint32_t BootWitnessKeys::open() {
  close();
  platform::RegistryKey parent = platform::RegistryKey::local_machine();
  for (std::size_t step = 0; step < kBootWitnessKeyChain.size(); ++step) {
    const std::uint32_t access =
        step + 1 == kBootWitnessKeyChain.size() ? kWitnessAccess : kReadAccess;
    // A registry link is opened as itself, never followed, and then refused by its check.
    auto key =
        platform::reg_open_key(parent, kBootWitnessKeyChain[step], reg::kOptionOpenLink, access);
    if (!key.ok() || !witness_key_trusted(key.value(), rule_of(step))) {
      close();
      return result::G2_NOT_VERIFIED;
    }
    keys_.push_back(key.value());
    parent = key.value();
  }
  const auto identity = read_boot_identity();
  if (!identity) {
    close();
    return result::G2_NOT_VERIFIED;
  }
  kept_ = *identity;
  return result::G2_OK;
}

bool BootWitnessKeys::volatile_now() const {
  std::array<std::uint8_t, 16> uuid{};
  if (kernel_.create_uuid(uuid) != status::STATUS_SUCCESS) return false;
  return probe_key_volatility(keys_.back(), probe_name(uuid), kProbeTimeoutMs) ==
         VolatilityProbe::volatile_key;
}

std::optional<Id16> BootWitnessKeys::read_boot_identity() const {
  if (keys_.size() != kBootWitnessKeyChain.size()) return std::nullopt;
  for (std::size_t step = 0; step < keys_.size(); ++step) {
    if (!witness_key_trusted(keys_[step], rule_of(step))) return std::nullopt;
  }
  if (!volatile_now()) return std::nullopt;
  const auto& witness = keys_.back();
  auto info = platform::reg_query_info_key(witness);
  if (!info.ok() || info.value().subkeys != 0 || info.value().values != 1) return std::nullopt;
  // A value larger than the record does not fit the buffer and is refused with it.
  auto value = platform::reg_query_value(witness, kBootWitnessValueName, kBootWitnessBytes);
  if (!value.ok() || value.value().type != reg::kRegBinary ||
      value.value().data.size() != kBootWitnessBytes) {
    return std::nullopt;
  }
  return read_boot_witness(value.value().data);
}

std::uint32_t BootWitnessKeys::boot_identity(Id16* out) const {
  if (out == nullptr) return result::kInvalid;
  const auto identity = read_boot_identity();
  if (!identity || *identity != kept_) {
    out->fill(0);
    return result::G2_NOT_VERIFIED;
  }
  *out = *identity;
  return result::G2_OK;
}

void BootWitnessKeys::close() {
  keys_.clear();
}

}  // namespace quorvan::driver
