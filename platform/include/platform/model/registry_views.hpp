#pragma once

// Keys of HKEY_LOCAL_MACHINE in one of the registry's two views. A 32-bit program's view of a key
// under SOFTWARE is its twin under SOFTWARE\WOW6432Node (KEY_WOW64_32KEY); the 64-bit view and
// every key outside SOFTWARE are the keys as they stand.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/model/registry.hpp"

namespace quorvan::platform {

inline constexpr std::uint32_t kKeyWow64_32Key = 0x0200;

// The path a key of `path` has in the model's one tree when seen in the view.
std::string local_machine_view_path(std::string_view path, bool view64);
// RegOpenKeyExW of the key for querying values in the view: ERROR_FILE_NOT_FOUND when missing.
base::Result<RegistryKey, std::uint32_t> reg_open_local_machine_view_key(std::string_view path,
                                                                         bool view64);
// RegDeleteKeyExW of the key in the view: ERROR_FILE_NOT_FOUND when it (or its parent) is not
// there, ERROR_ACCESS_DENIED while it has subkeys.
base::Result<void, std::uint32_t> reg_delete_local_machine_view_key(std::string_view path,
                                                                    bool view64);

}  // namespace quorvan::platform
