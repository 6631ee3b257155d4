#include "client_core/settings/credentials.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "client_core/settings/device_identity.hpp"
#include "platform/security/credential_store.hpp"
#include "platform/security/system_random.hpp"

namespace quorvan::client_core {

namespace {

// The same bytes as the backend's.
constexpr std::string_view kInstallationKeyDomain = "quorvan-installation-key/1";

base::Result<platform::X25519Key> decode_device_key(std::string_view text) {
  auto decoded = text.size() == 64 ? base::hex_decode(text) : base::base64_decode(text);
  if (!decoded || decoded->size() != 32) return base::fail(std::string(kDeviceKeyInvalid));
  platform::X25519Key key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  platform::secure_wipe(*decoded);
  return key;
}

void wipe(std::string& text) {
  platform::secure_wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

base::Result<std::optional<std::string>> read_credential(std::string_view service) {
  return platform::read_generic_credential(service, kCredentialUser);
}

base::Status write_credential(std::string_view service, std::string_view text) {
  return platform::write_generic_credential(service, kCredentialUser, text);
}

base::Status delete_credential(std::string_view service) {
  return platform::delete_generic_credential(service, kCredentialUser);
}

base::Result<std::optional<std::string>> CredentialEntry::read() const {
  return platform::read_generic_credential(service_, user_);
}

base::Status CredentialEntry::write(std::string_view text) const {
  return platform::write_generic_credential(service_, user_, text);
}

base::Result<CredentialEntry> open_device_key_entry() {
  CredentialEntry entry{std::string(kDeviceKeyEntry), std::string(kCredentialUser)};
  // Reaching the store now tells a store that cannot be opened from a missing entry.
  QUORVAN_TRY_ASSIGN(auto probe, entry.read());
  if (probe) wipe(*probe);
  return entry;
}

base::Result<std::string> read_device_key_entry(std::string_view service) {
  QUORVAN_TRY_ASSIGN(auto stored, CredentialEntry(std::string(service), std::string(kCredentialUser)).read());
  if (!stored) return base::fail("credential entry " + std::string(service) + " not found");
  return std::move(*stored);
}

base::Result<platform::X25519Key> load_device_key() {
  QUORVAN_TRY_ASSIGN(auto stored, read_credential(kDeviceKeyEntry));
  if (stored) {
    auto key = decode_device_key(*stored);
    wipe(*stored);
    return key;
  }
  platform::X25519Key fresh{};
  if (!platform::fill_system_random(fresh)) return base::fail("system random source unavailable");
  std::string text = base::base64_encode(fresh);
  auto written = write_credential(kDeviceKeyEntry, text);
  wipe(text);
  if (!written) {
    platform::secure_wipe(fresh);
    return base::fail(written.error());
  }
  // Two first callers may both write; whichever key stayed stored is the one used.
  QUORVAN_TRY_ASSIGN(auto kept, read_credential(kDeviceKeyEntry));
  platform::secure_wipe(fresh);
  if (!kept) return base::fail(std::string(kDeviceKeyInvalid));
  auto key = decode_device_key(*kept);
  wipe(*kept);
  return key;
}

std::optional<std::string> DeviceFingerprintCache::get(
    const std::function<base::Result<std::string>()>& query) {
  std::lock_guard lock(mutex_);
  if (!fingerprint_) {
    auto computed = query();
    if (!computed) return std::nullopt;
    fingerprint_ = std::move(*computed);
  }
  return fingerprint_;
}

std::optional<std::string> cached_device_fingerprint() {
  static DeviceFingerprintCache cache;
  return cache.get([] { return query_device_identity(); });
}

base::Result<std::string> installation_key_hash() {
  auto key = load_device_key();
  if (!key) return base::fail(std::string(kInstallationKeyUnavailable));
  auto public_key = platform::x25519_public_key(*key);
  platform::secure_wipe(*key);
  if (!public_key) return base::fail(std::string(kInstallationKeyUnavailable));
  std::string text(kInstallationKeyDomain);
  text.push_back('\0');
  text += base::base64_encode(*public_key);
  return base::hex_encode(platform::sha256(text));
}

DeviceProof device_proof(const std::optional<std::string>& fingerprint) {
  DeviceProof proof;
  proof.device_hash = fingerprint;
  if (auto hash = installation_key_hash()) proof.install_key_hash = std::move(*hash);
  return proof;
}

DeviceProof device_proof() { return device_proof(cached_device_fingerprint()); }

}  // namespace quorvan::client_core
