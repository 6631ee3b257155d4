#pragma once

// The identity of the hardware that holds a protected directory: the firmware's system UUID, the
// directory's volume (which must be the Windows directory's, on one disk extent) by its GUID path,
// and that disk's GPT id, serial number and bus. Everything is read, nothing is written.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

struct MachineIdentity {
  std::string storage_serial;  // trimmed, printable ASCII
  std::string volume_path;     // "\\?\volume{guid}", 48 characters in small letters
  Id16 firmware_uuid{};
  Id16 disk_id{};
  std::uint64_t volume_serial = 0;
  std::uint32_t bus_type = 0;  // STORAGE_BUS_TYPE
  friend bool operator==(const MachineIdentity&, const MachineIdentity&) = default;
};

// The raw SMBIOS table's one System Information structure's UUID. A malformed or truncated table
// is Evidence; a short or repeated System Information structure, or a UUID of all zero or all
// 0xFF bytes, is Binding.
base::Result<Id16, MigrationError> read_smbios_system_uuid(std::span<const std::uint8_t> table);

// The disk GUID of a DRIVE_LAYOUT_INFORMATION_EX: a disk that is not GPT or has no partition is
// UnsupportedWindows, a truncated or inconsistent layout Evidence, a blank GUID Binding.
base::Result<Id16, MigrationError> read_gpt_disk_id(std::span<const std::uint8_t> layout);

// The 48-character volume GUID path that begins a final path ("\\?\Volume{GUID}\..."), in small
// letters: anything but that prefix (ASCII, the GUID's hyphens and hexadecimal digits in place)
// is Evidence, a GUID of only zeros Binding.
base::Result<std::string, MigrationError> parse_volume_guid_path(std::string_view final_path);
// The folder re-checked, then its final path's volume GUID path; a failed query is Native
// "GetFinalPathNameByHandleW(volume)".
base::Result<std::string, MigrationError> volume_guid_path(
    const platform::ProtectedDirectory& directory);

struct StorageSerial {
  std::string serial;
  std::uint32_t bus_type = 0;
  friend bool operator==(const StorageSerial&, const StorageSerial&) = default;
};
// The serial number and bus of a STORAGE_DEVICE_DESCRIPTOR: a device that is not a fixed,
// physical direct-access disk is UnsupportedWindows, a malformed descriptor or serial Evidence,
// a serial of only blanks and zeros Binding.
base::Result<StorageSerial, MigrationError> read_storage_device_serial(
    std::span<const std::uint8_t> descriptor);

// Reads the firmware table, proves that `directory` shares the Windows directory's volume and
// that the volume is one extent of one disk, reads that disk's layout and serial, then reads the
// extents, the volume path and the serial a second time (any difference: Binding).
base::Result<MachineIdentity, MigrationError> read_machine_identity(
    const platform::ProtectedDirectory& directory);

}  // namespace quorvan::migration
