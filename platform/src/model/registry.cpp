#include "platform/registry.hpp"

#include <fstream>
#include <optional>
#include <iterator>

#include "platform/machine_root.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

constexpr std::uint32_t kErrorMoreData = 234;

// The key path's components as folders; "." and ".." are not key names.
std::optional<std::filesystem::path> key_folder(const std::filesystem::path& root,
                                                std::string_view path) {
  std::filesystem::path folder = root / "registry" / "HKLM";
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('\\', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    folder /= std::string(part);
    start = end + 1;
  }
  return folder;
}

bool valid_value_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

base::Result<RegistryKey, std::uint32_t> reg_open_local_machine_key(std::string_view path) {
  if (auto fault = injected_fault("RegOpenKeyExW")) return base::fail(*fault);
  auto root = machine_root();
  if (!root.ok()) return base::fail(win32::kPathNotFound);
  auto folder = key_folder(root.value(), path);
  if (!folder) return base::fail(win32::kInvalidParameter);
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) return base::fail(win32::kFileNotFound);
  return RegistryKey(*folder);
}

namespace {

base::Result<RegistryValue, std::uint32_t> read_value(const RegistryKey& key,
                                                      std::string_view name) {
  if (auto fault = injected_fault("RegQueryValueExW")) return base::fail(*fault);
  if (!valid_value_name(name)) return base::fail(win32::kInvalidParameter);
  std::ifstream in(key.folder() / std::string(name), std::ios::binary);
  if (!in) return base::fail(win32::kFileNotFound);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4) return base::fail(win32::kInvalidData);
  RegistryValue value;
  for (int i = 3; i >= 0; --i) {
    value.type = (value.type << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  }
  value.data.assign(bytes.begin() + 4, bytes.end());
  return value;
}

}  // namespace

base::Result<RegistryValueSize, std::uint32_t> reg_query_value_size(const RegistryKey& key,
                                                                   std::string_view name) {
  auto value = read_value(key, name);
  if (!value.ok()) return base::fail(value.error());
  return RegistryValueSize{value.value().type, value.value().data.size()};
}

base::Result<RegistryValue, std::uint32_t> reg_query_value(const RegistryKey& key,
                                                           std::string_view name,
                                                           std::uint64_t capacity) {
  auto value = read_value(key, name);
  if (!value.ok()) return base::fail(value.error());
  if (value.value().data.size() > capacity) return base::fail(kErrorMoreData);
  return std::move(value.value());
}

base::Status set_registry_value(const std::filesystem::path& root, std::string_view path,
                                std::string_view name, std::uint32_t type,
                                std::span<const std::uint8_t> data) {
  auto folder = key_folder(root, path);
  if (!folder || !valid_value_name(name)) return base::fail("invalid registry key or value name");
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return base::fail("cannot create " + folder->string() + ": " + ec.message());
  std::ofstream out(*folder / std::string(name), std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((type >> (8 * i)) & 0xFF));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) return base::fail("cannot write the registry value " + std::string(name));
  return {};
}

}  // namespace quorvan::platform
