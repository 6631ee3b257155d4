#pragma once

// What the machine identity reads of the hardware: the firmware's raw SMBIOS table
// (GetSystemFirmwareTable 'RSMB'), the Windows directory (GetWindowsDirectoryW), and the
// read-only device queries of a volume's disk extents and of a disk's drive layout. The model
// keeps them under the machine root, laid down by a layout or a test: <root>/firmware/RSMB,
// <root>/Windows, <root>/devices/volume-<volume serial>.extents (a line "disk offset length" per
// extent) and <root>/devices/PhysicalDrive<n>.layout (the DRIVE_LAYOUT_INFORMATION_EX bytes).
// Fault points: "GetSystemFirmwareTable.size", "GetSystemFirmwareTable", "GetWindowsDirectoryW",
// "DeviceIoControl.disk_extents", "DeviceIoControl.drive_layout".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

inline constexpr std::uint32_t kErrorMoreData = 234;  // ERROR_MORE_DATA

// The size of the raw SMBIOS table (the call without a buffer).
base::Result<std::uint32_t, Win32Error> firmware_table_size();
// The table read into a buffer of `size` bytes; its bytes are what the call returned.
base::Result<std::vector<std::uint8_t>, Win32Error> read_firmware_table(std::uint32_t size);

base::Result<std::u16string, Win32Error> get_windows_directory();

struct DiskExtent {
  std::uint32_t disk_number = 0;
  std::int64_t starting_offset = 0;
  std::int64_t length = 0;
};
// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS of the volume of `volume_serial` into a buffer with room
// for `room` extents: ERROR_MORE_DATA when the volume has more, ERROR_FILE_NOT_FOUND for a
// volume the machine does not have.
base::Result<std::vector<DiskExtent>, Win32Error> query_volume_disk_extents(
    std::uint64_t volume_serial, std::size_t room);
// IOCTL_DISK_GET_DRIVE_LAYOUT_EX of "\\.\PhysicalDrive<n>": ERROR_FILE_NOT_FOUND when the disk
// cannot be opened (the machine has no such disk).
base::Result<std::vector<std::uint8_t>, Win32Error> query_drive_layout(std::uint32_t disk_number);

// Lays the hardware down in the model of `root` (what a layout or a test writes).
base::Status set_firmware_table(const std::filesystem::path& root,
                                std::span<const std::uint8_t> table);
base::Status set_volume_disk_extents(const std::filesystem::path& root, std::uint64_t volume_serial,
                                     const std::vector<DiskExtent>& extents);
base::Status set_drive_layout(const std::filesystem::path& root, std::uint32_t disk_number,
                              std::span<const std::uint8_t> layout);

}  // namespace quorvan::platform
