#pragma once

// The registry as the install library uses it: keys under HKEY_LOCAL_MACHINE (and the calling
// user's HKEY_CURRENT_USER) opened and created one level at a time, with their security
// descriptors, volatile keys that vanish at a restart, registry links opened as themselves, binary
// values, and kernel transactions that are rolled back. The model keeps the key tree under the
// machine root; a volatile key belongs to the boot it was created in, so a simulated restart (a new
// boot of the model) removes it. Every call can be made to fail from a test through the machine
// root's fault files, named after the Windows call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/model/service_security.hpp"

namespace quorvan::platform {

namespace registry {
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyCreateLink = 0x0020;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr std::uint32_t kKeyRead = 0x00020019;
inline constexpr std::uint32_t kKeyAllAccess = 0x000F003F;

inline constexpr std::uint32_t kOptionNonVolatile = 0x0;
inline constexpr std::uint32_t kOptionVolatile = 0x1;
inline constexpr std::uint32_t kOptionCreateLink = 0x2;
inline constexpr std::uint32_t kOptionOpenLink = 0x8;

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;

inline constexpr std::uint32_t kCreatedNewKey = 1;
inline constexpr std::uint32_t kOpenedExistingKey = 2;
}  // namespace registry

class RegistryTransaction;

// An open key. Every call through it first proves that the very key it opened still exists:
// a key deleted since (or gone with its boot), even one re-created under the same name, is
// ERROR_KEY_DELETED.
class RegistryKey {
 public:
  // HKEY_LOCAL_MACHINE.
  static RegistryKey local_machine();
  // HKEY_CURRENT_USER: the hive of the calling process's user (its account SID), which the
  // model keeps apart per user under the machine root.
  static RegistryKey current_user();

  struct Impl;
  explicit RegistryKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

struct CreatedKey {
  RegistryKey key;
  std::uint32_t disposition = 0;  // kCreatedNewKey or kOpenedExistingKey
};

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct RegistryKeyInfo {
  std::uint32_t subkeys = 0;
  std::uint32_t values = 0;
};

// RegOpenKeyExW for one name under `parent` (no name: the same key again): ERROR_FILE_NOT_FOUND when it does not exist. A
// registry link is opened as itself only with kOptionOpenLink; the model never follows a link,
// so an open without that option of a link is ERROR_NOT_SUPPORTED.
base::Result<RegistryKey, std::uint32_t> reg_open_key(const RegistryKey& parent,
                                                      std::string_view name,
                                                      std::uint32_t options,
                                                      std::uint32_t access);
// RegCreateKeyExW for one name: creates the key with `security` as its descriptor (the parent's
// owner and an empty protected list when none is given), or opens the existing one and says so.
// A non-volatile key under a volatile parent is ERROR_CHILD_MUST_BE_VOLATILE.
base::Result<CreatedKey, std::uint32_t> reg_create_key(const RegistryKey& parent,
                                                       std::string_view name,
                                                       std::uint32_t options,
                                                       std::uint32_t access,
                                                       const ObjectSecurity* security);
// RegDeleteKeyExW: ERROR_ACCESS_DENIED while the key has subkeys.
base::Result<void, std::uint32_t> reg_delete_key(const RegistryKey& parent,
                                                 std::string_view name);

base::Result<void, std::uint32_t> reg_set_value(const RegistryKey& key, std::string_view name,
                                                std::uint32_t type,
                                                std::span<const std::uint8_t> data);
// RegQueryValueExW: ERROR_FILE_NOT_FOUND for a value that is not there.
base::Result<RegistryValue, std::uint32_t> reg_query_value(const RegistryKey& key,
                                                           std::string_view name);
// RegDeleteValueW: ERROR_FILE_NOT_FOUND for a value that is not there.
base::Result<void, std::uint32_t> reg_delete_value(const RegistryKey& key, std::string_view name);
base::Result<RegistryKeyInfo, std::uint32_t> reg_query_info_key(const RegistryKey& key);
// RegEnumValueW to its end: the names of the key's values, in small letters as the model keeps
// them, in order.
base::Result<std::vector<std::string>, std::uint32_t> reg_enum_value_names(const RegistryKey& key);

// GetSecurityInfo (owner, group and DACL) and SetSecurityInfo of a key.
base::Result<ObjectSecurity, std::uint32_t> get_key_security(const RegistryKey& key);
base::Result<void, std::uint32_t> set_key_security(const RegistryKey& key,
                                                   const ObjectSecurity& security);

// CreateTransaction: keys created in it exist until it is rolled back (the model shows them to
// every reader meanwhile).
class RegistryTransaction {
 public:
  static base::Result<RegistryTransaction, std::uint32_t> create(std::uint32_t timeout_ms);
  RegistryTransaction(RegistryTransaction&& other) noexcept
      : created_(std::move(other.created_)), done_(other.done_) {
    other.done_ = true;
  }
  RegistryTransaction& operator=(RegistryTransaction&&) = delete;
  ~RegistryTransaction();

  // RegOpenKeyTransactedW and RegCreateKeyTransactedW.
  base::Result<RegistryKey, std::uint32_t> open_key(const RegistryKey& parent,
                                                    std::string_view name,
                                                    std::uint32_t options, std::uint32_t access);
  base::Result<CreatedKey, std::uint32_t> create_key(const RegistryKey& parent,
                                                     std::string_view name,
                                                     std::uint32_t options, std::uint32_t access,
                                                     const ObjectSecurity* security);
  // RollbackTransaction: every key created in it is deleted again. Once only; dropping an
  // unfinished transaction rolls it back.
  base::Result<void, std::uint32_t> rollback();

 private:
  RegistryTransaction() = default;
  std::vector<std::pair<RegistryKey, std::string>> created_;
  bool done_ = false;
};

// The read side as a reader of one value uses it: a key path of names under HKEY_LOCAL_MACHINE
// ("SYSTEM\\CurrentControlSet\\...") opened one name at a time for querying values in the 64-bit
// view; ERROR_FILE_NOT_FOUND for a missing key, ERROR_INVALID_PARAMETER for an empty name.
base::Result<RegistryKey, std::uint32_t> reg_open_local_machine_key(std::string_view path);
struct RegistryValueSize {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
};
// RegQueryValueExW without a buffer: the value's type and size.
base::Result<RegistryValueSize, std::uint32_t> reg_query_value_size(const RegistryKey& key,
                                                                   std::string_view name);
// RegQueryValueExW into a buffer of `capacity` bytes: ERROR_MORE_DATA when the value holds more.
base::Result<RegistryValue, std::uint32_t> reg_query_value(const RegistryKey& key,
                                                           std::string_view name,
                                                           std::uint64_t capacity);

// Lays a value down in the model's registry of `root`, creating its keys (what a test or a
// layout writes). `root` must be the current machine root: the model serves only that one.
base::Status set_registry_value(const std::filesystem::path& root, std::string_view path,
                                std::string_view name, std::uint32_t type,
                                std::span<const std::uint8_t> data);

// A restart of the model machine under `root`: every volatile key is gone from now on.
base::Status simulate_restart(const std::filesystem::path& root);

}  // namespace quorvan::platform
