#pragma once

// The user's three secrets kept outside the client's files, in the user's credential store: the
// saved sign-in's refresh token, the device id and the device key, with the device values sent
// with sign-in and refresh.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kRefreshEntry = "quorvan-refresh";
inline constexpr std::string_view kEarlierRefreshEntry = "zilo-route-refresh";
inline constexpr std::string_view kDeviceIdEntry = "quorvan-device-id";
inline constexpr std::string_view kEarlierDeviceIdEntry = "zilo-route-device-id";
inline constexpr std::string_view kDeviceKeyEntry = "quorvan-device";
inline constexpr std::string_view kCredentialUser = "default";

inline constexpr std::string_view kDeviceKeyInvalid = "stored device key is invalid";
inline constexpr std::string_view kInstallationKeyUnavailable =
    "this PC's installation key is unavailable";

// Absent when the entry does not exist; every other failure is the store's error.
base::Result<std::optional<std::string>> read_credential(std::string_view service);
base::Status write_credential(std::string_view service, std::string_view text);
// A missing entry counts as deleted.
base::Status delete_credential(std::string_view service);

// One entry of the user's credential store, its service and user names bound.
class CredentialEntry {
 public:
  CredentialEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  // Absent when the entry does not exist; every other failure is the store's error.
  base::Result<std::optional<std::string>> read() const;
  base::Status write(std::string_view text) const;

 private:
  std::string service_;
  std::string user_;
};

// The device key's entry ("quorvan-device", user "default"), for the installation
// authorization to read the key from; a store error when the store cannot be reached.
base::Result<CredentialEntry> open_device_key_entry();
// The entry's text as the installation authorization reads it: absent is a failure.
base::Result<std::string> read_device_key_entry(std::string_view service);

// The stored device key (64 hexadecimal digits or base64 of 32 bytes), created from the system's
// random source on first use; a stored key is never overwritten.
base::Result<platform::X25519Key> load_device_key();

struct DeviceProof {
  std::optional<std::string> device_hash;
  std::optional<std::string> install_key_hash;
  friend bool operator==(const DeviceProof&, const DeviceProof&) = default;
};

// The first successful fingerprint, kept for the life of the cache; a failed query is run again
// by the next caller, and concurrent first callers wait for one query.
class DeviceFingerprintCache {
 public:
  std::optional<std::string> get(const std::function<base::Result<std::string>()>& query);

 private:
  std::mutex mutex_;
  std::optional<std::string> fingerprint_;
};

// The process's fingerprint, from the system's device identity programs.
std::optional<std::string> cached_device_fingerprint();

// The installation key hash of the device key: SHA-256 of the domain text, a NUL and the base64
// of its X25519 public key, as 64 lower-case hexadecimal digits.
base::Result<std::string> installation_key_hash();
// Never fails: what cannot be had is absent.
DeviceProof device_proof();
DeviceProof device_proof(const std::optional<std::string>& fingerprint);

}  // namespace quorvan::client_core
