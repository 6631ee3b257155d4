#include "client_core/settings/start_with_windows.hpp"

#include <algorithm>
#include <vector>

#include "platform/files/program_folders.hpp"
#include "platform/model/registry.hpp"
#include "platform/utf16.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"

namespace quorvan::client_core {
namespace {

namespace reg = platform::registry;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kMoreData = 234;

std::string windows_error(std::uint32_t code) { return "Windows error " + std::to_string(code); }

// The Run key, opened one level at a time (created when `create` is set).
base::Result<platform::RegistryKey, std::uint32_t> run_key(bool create) {
  platform::RegistryKey at = platform::RegistryKey::current_user();
  std::string_view path = migration::kRunKey;
  while (!path.empty()) {
    const auto cut = path.find('\\');
    const auto name = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    const std::uint32_t access = reg::kKeyQueryValue | reg::kKeySetValue | reg::kKeyCreateSubKey;
    if (create) {
      auto next = platform::reg_create_key(at, name, reg::kOptionNonVolatile, access, nullptr);
      if (!next) return base::fail(next.error());
      at = std::move(next->key);
    } else {
      auto next = platform::reg_open_key(at, name, reg::kOptionNonVolatile, access);
      if (!next) return base::fail(next.error());
      at = std::move(*next);
    }
  }
  return at;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace

std::string start_with_windows_command(const std::filesystem::path& installed_folder) {
  std::string folder;
  if (auto windows = platform::system_drive_path(installed_folder)) {
    folder = std::move(*windows);
  } else {
    folder = installed_folder.string();
    std::replace(folder.begin(), folder.end(), '/', '\\');
  }
  return migration::client_autostart_command(folder);
}

base::Status write_start_with_windows_entry(std::string_view command) {
  auto key = run_key(true);
  if (!key) return base::fail(windows_error(key.error()));
  auto units = platform::utf16_from_utf8(command);
  if (!units) return base::fail("the Start with Windows command is not text");
  std::vector<std::uint8_t> data;
  for (char16_t unit : *units) {
    data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  data.push_back(0);  // the terminating NUL is part of the data
  data.push_back(0);
  if (auto set = platform::reg_set_value(*key, kStartWithWindowsValue, reg::kRegSz, data); !set) {
    return base::fail(windows_error(set.error()));
  }
  return {};
}

base::Status remove_start_with_windows_entry() {
  auto key = run_key(false);
  if (!key) {
    if (key.error() == kFileNotFound) return {};
    return base::fail(windows_error(key.error()));
  }
  auto deleted = platform::reg_delete_value(*key, kStartWithWindowsValue);
  if (!deleted && deleted.error() != kFileNotFound) return base::fail(windows_error(deleted.error()));
  return {};
}

base::Result<std::optional<std::string>> read_start_with_windows_entry() {
  auto key = run_key(false);
  if (!key) {
    if (key.error() == kFileNotFound) return std::optional<std::string>{};
    return base::fail(windows_error(key.error()));
  }
  std::uint64_t capacity = 520;  // 260 UTF-16 units
  for (int read = 0; read < 4; ++read) {
    auto value = platform::reg_query_value(*key, kStartWithWindowsValue, capacity);
    if (!value) {
      if (value.error() == kFileNotFound) return std::optional<std::string>{};
      if (value.error() != kMoreData) return base::fail(windows_error(value.error()));
      // Another process may be changing it: a larger buffer, at most four reads in all.
      auto size = platform::reg_query_value_size(*key, kStartWithWindowsValue);
      if (!size) {
        if (size.error() == kFileNotFound) return std::optional<std::string>{};
        return base::fail(windows_error(size.error()));
      }
      capacity = (size->size + 1) / 2 * 2 + 2;
      continue;
    }
    if (value->type != reg::kRegSz) return std::optional<std::string>{};
    std::u16string units;
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
      const char16_t unit = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
      if (unit == 0) break;
      units.push_back(unit);
    }
    return std::optional<std::string>(platform::utf8_from_utf16_lossy(units));
  }
  return base::fail("the Start with Windows entry kept changing");
}

bool same_start_with_windows_command(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

}  // namespace quorvan::client_core
