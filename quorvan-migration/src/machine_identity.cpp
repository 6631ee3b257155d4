#include "quorvan_migration/machine_identity.hpp"

#include <algorithm>

#include "base/little_endian.hpp"
#include "platform/machine_hardware.hpp"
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

}  // namespace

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

  if (auto held = directory.revalidate(); !held.ok()) return base::fail(held.error());
  auto windows_text = platform::get_windows_directory();
  if (!windows_text.ok()) {
    return base::fail(MigrationError::native("GetWindowsDirectoryW", windows_text.error().code));
  }
  auto windows_path = platform::utf8_from_utf16(windows_text.value());
  if (windows_text.value().size() >= kWindowsDirectoryUnits || !windows_path) {
    return base::fail(MigrationError::Evidence);
  }
  auto windows = platform::ProtectedDirectory::open(*windows_path);
  if (!windows.ok()) return base::fail(windows.error());
  identity.volume_serial = directory.identity().device;
  // The installation lives on the system volume only.
  if (windows.value().identity().device != identity.volume_serial) {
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

  // A second reading must find the same disk.
  auto again = single_disk_of(identity.volume_serial);
  if (!again.ok()) return base::fail(again.error());
  if (again.value() != disk.value()) return base::fail(MigrationError::Binding);
  return identity;
}

}  // namespace quorvan::migration
