#include "quorvan_migration/plan/machine_identity.hpp"

#include <algorithm>

#include "base/little_endian.hpp"
#include "platform/model/machine_hardware.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/utf16.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

constexpr std::uint32_t kMostFirmwareTableBytes = 0x100000;
constexpr std::size_t kWindowsDirectoryUnits = 32768;
constexpr std::size_t kLayoutHeaderBytes = 48;
constexpr std::size_t kLayoutEntryBytes = 144;
constexpr std::uint32_t kPartitionStyleGpt = 1;
constexpr std::string_view kExtentsTag = "DeviceIoControl(read-only volume/GPT)";
constexpr std::size_t kFinalPathUnits = 32768;
constexpr std::string_view kVolumePrefix = "\\\\?\\volume{";
constexpr std::size_t kVolumePathBytes = 48;  // the prefix, 36 GUID characters and "}"
constexpr std::size_t kMostDescriptorBytes = 1 << 20;
constexpr std::size_t kLeastDescriptorBytes = 40;
constexpr std::size_t kMostSerialBytes = 256;

MigrationError plain(Variant variant) {
  return MigrationError::plain(variant);
}

bool blank(std::span<const std::uint8_t> id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; }) ||
         std::all_of(id.begin(), id.end(), [](auto b) { return b == 0xFF; });
}

Id16 id_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  Id16 id{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), id.size(), id.begin());
  return id;
}

// The volume's one extent: its disk number.
base::Result<std::uint32_t, MigrationError> single_disk_of(std::uint64_t volume) {
  // The query's buffer holds exactly one extent.
  auto extents = platform::query_volume_disk_extents(volume, 1);
  if (!extents.ok())
    return base::fail(MigrationError::native(std::string(kExtentsTag), extents.error().code));
  if (extents.value().size() != 1 || extents.value()[0].starting_offset < 0 ||
      extents.value()[0].length < 1) {
    return base::fail(plain(Variant::UnsupportedWindows));
  }
  return extents.value()[0].disk_number;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

base::Result<StorageSerial, MigrationError> disk_serial_of(std::uint32_t disk) {
  auto descriptor = platform::query_storage_device_descriptor(disk, kMostDescriptorBytes);
  if (!descriptor.ok()) {
    return base::fail(
        MigrationError::native("DeviceIoControl(STORAGE_QUERY_PROPERTY)", descriptor.error().code));
  }
  return read_storage_device_serial(descriptor.value());
}

}  // namespace

base::Result<std::string, MigrationError> parse_volume_guid_path(std::string_view final_path) {
  constexpr std::size_t kExamined = kVolumePathBytes + 1;
  // The prefix must end at a character boundary: nothing after it continues a UTF-8 sequence.
  if (final_path.size() < kExamined ||
      (final_path.size() > kExamined &&
       (static_cast<unsigned char>(final_path[kExamined]) & 0xC0) == 0x80)) {
    return base::fail(MigrationError::Evidence);
  }
  std::string path;
  path.reserve(kVolumePathBytes);
  for (std::size_t i = 0; i < kExamined; ++i) {
    const char c = final_path[i];
    if (static_cast<unsigned char>(c) > 0x7F) return base::fail(MigrationError::Evidence);
    if (i < kVolumePrefix.size()) {
      if (ascii_lower(c) != kVolumePrefix[i]) return base::fail(MigrationError::Evidence);
    } else if (i < kVolumePrefix.size() + 36) {
      const std::size_t at = i - kVolumePrefix.size();
      const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
      if (hyphen ? c != '-' : !is_hex_digit(c)) return base::fail(MigrationError::Evidence);
    } else if (c != (i == kVolumePathBytes - 1 ? '}' : '\\')) {
      return base::fail(MigrationError::Evidence);
    }
    if (i < kVolumePathBytes) path.push_back(ascii_lower(c));
  }
  const std::string_view guid = std::string_view(path).substr(kVolumePrefix.size(), 36);
  if (guid.find_first_not_of("0-") == std::string_view::npos) {
    return base::fail(MigrationError::Binding);
  }
  return path;
}

namespace {

// The folder still the one held: under its policy the folder and every folder on its way pass it
// relaxed and keep their identities (the folder's own checked before and after); a folder opened
// without a policy is revalidated by its path.
base::Result<void, MigrationError> recheck_held_folder(const platform::ProtectedDirectory& directory) {
  const platform::DirectoryAclPolicy* policy = directory.policy();
  if (policy == nullptr) return directory.revalidate();
  auto leaf_unchanged = [&]() -> base::Result<void, MigrationError> {
    auto leaf = platform::query_checked_file_identity(directory.handle(), true);
    if (!leaf.ok()) return base::fail(leaf.error());
    if (leaf.value() != directory.identity()) return base::fail(MigrationError::Binding);
    return {};
  };
  if (auto ok = platform::check_handle_acl_policy(*policy, directory.handle(), true); !ok.ok()) {
    return base::fail(ok.error());
  }
  if (auto ok = leaf_unchanged(); !ok.ok()) return ok;
  for (const auto& ancestor : directory.ancestors()) {
    if (auto ok = platform::check_handle_acl_policy(*policy, ancestor, true); !ok.ok()) {
      return base::fail(ok.error());
    }
    if (auto identity = platform::query_checked_file_identity(ancestor, true); !identity.ok()) {
      return base::fail(identity.error());
    }
  }
  return leaf_unchanged();
}

}  // namespace

base::Result<std::string, MigrationError> volume_guid_path(
    const platform::ProtectedDirectory& directory) {
  if (auto held = recheck_held_folder(directory); !held.ok()) return base::fail(held.error());
  auto final_path = platform::get_final_path_by_volume_guid(directory);
  if (!final_path.ok()) {
    return base::fail(
        MigrationError::native("GetFinalPathNameByHandleW(volume)", final_path.error().code));
  }
  if (final_path.value().size() >= kFinalPathUnits) return base::fail(MigrationError::Evidence);
  auto text = platform::utf8_from_utf16(final_path.value());
  if (!text) return base::fail(MigrationError::Evidence);
  return parse_volume_guid_path(*text);
}

base::Result<StorageSerial, MigrationError> read_storage_device_serial(
    std::span<const std::uint8_t> descriptor) {
  const std::size_t count = descriptor.size();
  if (count < kLeastDescriptorBytes || count > kMostDescriptorBytes) {
    return base::fail(MigrationError::Evidence);
  }
  const auto version = base::load_le<std::uint32_t>(descriptor.data());
  const auto size = base::load_le<std::uint32_t>(descriptor.data() + 4);
  const std::uint8_t device_type = descriptor[8];
  const bool removable = descriptor[10] != 0;
  const auto serial_offset = base::load_le<std::uint32_t>(descriptor.data() + 24);
  const auto bus_type = base::load_le<std::uint32_t>(descriptor.data() + 28);
  // Unknown, virtual, file-backed virtual and storage-space buses name no physical disk.
  const bool virtual_bus = bus_type == 0 || bus_type == 14 || bus_type == 15 || bus_type == 16;
  if (size < kLeastDescriptorBytes || size > count || device_type != 0 || version < 36 ||
      version > size || removable || virtual_bus) {
    return base::fail(MigrationError::plain(Variant::UnsupportedWindows));
  }
  if (serial_offset <= 35 || serial_offset >= size) return base::fail(MigrationError::Evidence);
  const auto* begin = descriptor.data() + serial_offset;
  const auto* end = descriptor.data() + size;
  const auto* zero = std::find(begin, end, std::uint8_t{0});
  const auto length = static_cast<std::size_t>(zero - begin);
  if (zero == end || length < 1 || length > kMostSerialBytes ||
      std::any_of(begin, zero, [](std::uint8_t b) { return b < 0x20 || b > 0x7E; })) {
    return base::fail(MigrationError::Evidence);
  }
  std::string serial(begin, zero);
  const auto first = serial.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) return base::fail(MigrationError::Binding);
  serial = serial.substr(first, serial.find_last_not_of(" \t\n\v\f\r") - first + 1);
  if (serial.find_first_not_of(" 0") == std::string::npos) {
    return base::fail(MigrationError::Binding);
  }
  return StorageSerial{std::move(serial), bus_type};
}

base::Result<Id16, MigrationError> read_smbios_system_uuid(std::span<const std::uint8_t> table) {
  const std::size_t size = table.size();
  if (size < 8) return base::fail(MigrationError::Evidence);
  const std::uint8_t major = table[1];
  if ((major != 2 && major != 3) || base::load_le<std::uint32_t>(table.data() + 4) != size - 8) {
    return base::fail(MigrationError::Evidence);
  }
  std::optional<Id16> uuid;
  std::size_t offset = 8;
  while (offset < size) {
    if (size - offset < 4) return base::fail(MigrationError::Evidence);
    const std::uint8_t type = table[offset];
    const std::size_t length = table[offset + 1];
    if (length < 4 || size - offset < length) return base::fail(MigrationError::Evidence);
    if (type == 1) {
      if (length < 24 || uuid) return base::fail(MigrationError::Binding);
      uuid = id_at(table, offset + 8);
      if (blank(*uuid)) return base::fail(MigrationError::Binding);
    }
    // The string set ends at the first two zero bytes in a row.
    const std::size_t strings = offset + length;
    if (size - strings < 2) return base::fail(MigrationError::Evidence);
    std::size_t end = strings;
    while (end + 1 < size && !(table[end] == 0 && table[end + 1] == 0)) ++end;
    if (end + 1 >= size) return base::fail(MigrationError::Evidence);
    offset = end + 2;
    if (type == 127) {
      if (std::any_of(table.begin() + static_cast<std::ptrdiff_t>(offset), table.end(),
                      [](auto b) { return b != 0; })) {
        return base::fail(MigrationError::Evidence);
      }
      break;
    }
  }
  if (!uuid) return base::fail(MigrationError::Evidence);
  return *uuid;
}

base::Result<Id16, MigrationError> read_gpt_disk_id(std::span<const std::uint8_t> layout) {
  if (layout.size() < kLayoutHeaderBytes + kLayoutEntryBytes) {
    return base::fail(MigrationError::Evidence);
  }
  const auto style = base::load_le<std::uint32_t>(layout.data());
  const auto count = base::load_le<std::uint32_t>(layout.data() + 4);
  if (style != kPartitionStyleGpt || count == 0) {
    return base::fail(plain(Variant::UnsupportedWindows));
  }
  const auto usable_start =
      static_cast<std::int64_t>(base::load_le<std::uint64_t>(layout.data() + 24));
  const auto usable_length =
      static_cast<std::int64_t>(base::load_le<std::uint64_t>(layout.data() + 32));
  const auto most = base::load_le<std::uint32_t>(layout.data() + 40);
  if ((layout.size() - kLayoutHeaderBytes) / kLayoutEntryBytes < count || usable_start < 0 ||
      usable_length < 1 || most < count) {
    return base::fail(MigrationError::Evidence);
  }
  const Id16 id = id_at(layout, 8);
  if (blank(id)) return base::fail(MigrationError::Binding);
  return id;
}

base::Result<MachineIdentity, MigrationError> read_machine_identity(
    const platform::ProtectedDirectory& directory) {
  auto size = platform::firmware_table_size();
  if (!size.ok()) {
    return base::fail(MigrationError::native("GetSystemFirmwareTable(size)", size.error().code));
  }
  if (size.value() < 8 || size.value() > kMostFirmwareTableBytes) {
    return base::fail(MigrationError::Evidence);
  }
  auto table = platform::read_firmware_table(size.value());
  if (!table.ok()) {
    return base::fail(MigrationError::native("GetSystemFirmwareTable(RSMB)", table.error().code));
  }
  if (table.value().size() != size.value()) return base::fail(MigrationError::Evidence);
  MachineIdentity identity;
  auto uuid = read_smbios_system_uuid(table.value());
  if (!uuid.ok()) return base::fail(uuid.error());
  identity.firmware_uuid = uuid.value();

  auto volume_path = volume_guid_path(directory);
  if (!volume_path.ok()) return base::fail(volume_path.error());
  identity.volume_path = volume_path.value();
  auto windows_text = platform::get_windows_directory();
  if (!windows_text.ok()) {
    return base::fail(MigrationError::native("GetWindowsDirectoryW", windows_text.error().code));
  }
  auto windows_path = platform::utf8_from_utf16(windows_text.value());
  if (windows_text.value().size() >= kWindowsDirectoryUnits || !windows_path) {
    return base::fail(MigrationError::Evidence);
  }
  // This machine names its Windows folder by where it lies under the root: its Windows path is
  // on the system drive.
  if (!windows_path->empty() && windows_path->front() == '/') {
    auto mapped = platform::system_drive_path(*windows_path);
    if (!mapped.ok()) return base::fail(mapped.error());
    windows_path = std::move(mapped.value());
  }
  auto policy = platform::new_system_directory_acl_policy();
  if (!policy.ok()) return base::fail(policy.error());
  auto windows = platform::ProtectedDirectory::open_local_ntfs_path(
      *windows_path, std::move(policy.value()), true);
  if (!windows.ok()) return base::fail(windows.error());
  identity.volume_serial = directory.identity().device;
  auto windows_volume = volume_guid_path(windows.value());
  if (!windows_volume.ok()) return base::fail(windows_volume.error());
  // The installation lives on the system volume only.
  if (windows_volume.value() != identity.volume_path ||
      windows.value().identity().device != identity.volume_serial) {
    return base::fail(plain(Variant::UnsupportedWindows));
  }

  auto disk = single_disk_of(identity.volume_serial);
  if (!disk.ok()) return base::fail(disk.error());
  auto layout = platform::query_drive_layout(disk.value());
  if (!layout.ok()) {
    // The model's disk that cannot be opened is the open's failure; any other the query's.
    if (layout.error().code == platform::win32::kFileNotFound) {
      return base::fail(
          MigrationError::native("CreateFileW(read-only disk/volume)", layout.error().code));
    }
    return base::fail(MigrationError::native(std::string(kExtentsTag), layout.error().code));
  }
  if (layout.value().empty()) return base::fail(MigrationError::Evidence);
  auto disk_id = read_gpt_disk_id(layout.value());
  if (!disk_id.ok()) return base::fail(disk_id.error());
  identity.disk_id = disk_id.value();
  auto serial = disk_serial_of(disk.value());
  if (!serial.ok()) return base::fail(serial.error());
  identity.storage_serial = serial.value().serial;
  identity.bus_type = serial.value().bus_type;

  // A second reading must find the same disk, volume and serial.
  auto again = single_disk_of(identity.volume_serial);
  if (!again.ok()) return base::fail(again.error());
  if (again.value() != disk.value()) return base::fail(MigrationError::Binding);
  auto volume_again = volume_guid_path(directory);
  if (!volume_again.ok()) return base::fail(volume_again.error());
  if (volume_again.value() != identity.volume_path) return base::fail(MigrationError::Binding);
  auto serial_again = disk_serial_of(disk.value());
  if (!serial_again.ok()) return base::fail(serial_again.error());
  if (!(serial_again.value() == serial.value())) return base::fail(MigrationError::Binding);
  return identity;
}

}  // namespace quorvan::migration
