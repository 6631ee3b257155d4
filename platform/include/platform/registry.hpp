#pragma once

// The registry's read side under HKEY_LOCAL_MACHINE (64-bit view): keys opened for querying
// values, values read with their type.
//
// Model: the machine root's folder "registry/HKLM" holds one folder per key (the key path's
// components as folders) and one file per value, named after the value, holding the 4-byte
// little-endian value type and then the value's bytes. Fault points: "RegOpenKeyExW" and
// "RegQueryValueExW" (a Windows error).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegMultiSz = 7;

// An open key of HKEY_LOCAL_MACHINE.
class RegistryKey {
 public:
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend base::Result<RegistryKey, std::uint32_t> reg_open_local_machine_key(std::string_view);
  explicit RegistryKey(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// RegOpenKeyExW with KEY_QUERY_VALUE | KEY_WOW64_64KEY; ERROR_FILE_NOT_FOUND for a missing key.
base::Result<RegistryKey, std::uint32_t> reg_open_local_machine_key(std::string_view path);
struct RegistryValueSize {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
};
// RegQueryValueExW without a buffer: the value's type and size; ERROR_FILE_NOT_FOUND when the
// value is missing.
base::Result<RegistryValueSize, std::uint32_t> reg_query_value_size(const RegistryKey& key,
                                                                   std::string_view name);
// RegQueryValueExW into a buffer of `capacity` bytes: the type and the bytes, ERROR_MORE_DATA
// when the value holds more.
base::Result<RegistryValue, std::uint32_t> reg_query_value(const RegistryKey& key,
                                                           std::string_view name,
                                                           std::uint64_t capacity);

// Writes a value into the model's registry of `root` (what a test or a layout lays down).
base::Status set_registry_value(const std::filesystem::path& root, std::string_view path,
                                std::string_view name, std::uint32_t type,
                                std::span<const std::uint8_t> data);

}  // namespace quorvan::platform
