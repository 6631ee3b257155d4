#pragma once

// What the machine identity reads of the hardware: the firmware's raw SMBIOS table
// (GetSystemFirmwareTable 'RSMB'), the Windows directory (GetWindowsDirectoryW), a folder's final
// path by its volume's GUID (GetFinalPathNameByHandleW, VOLUME_NAME_GUID), and the read-only
// device queries of a volume's disk extents, of a disk's drive layout and of its storage device
// descriptor. The model keeps them under the machine root, laid down by a layout or a test:
// <root>/firmware/RSMB, <root>/Windows, <root>/devices/volume-<volume serial>.extents (a line
// "disk offset length" per extent), <root>/devices/volume-<volume serial>.guid (the volume's GUID
// in braces), <root>/devices/PhysicalDrive<n>.layout (the DRIVE_LAYOUT_INFORMATION_EX bytes) and
// <root>/devices/PhysicalDrive<n>.storage (the STORAGE_DEVICE_DESCRIPTOR bytes).
// Fault points: "GetSystemFirmwareTable.size", "GetSystemFirmwareTable", "GetWindowsDirectoryW",
// "GetFinalPathNameByHandleW", "DeviceIoControl.disk_extents", "DeviceIoControl.drive_layout",
// "DeviceIoControl.storage_property".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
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

// The final path of the folder held open, its volume named by GUID:
// "\\?\Volume{GUID}\" and the folder's path on that volume. ERROR_FILE_NOT_FOUND for a volume
// the machine does not know.
base::Result<std::u16string, Win32Error> get_final_path_by_volume_guid(
    const ProtectedDirectory& directory);
// IOCTL_STORAGE_QUERY_PROPERTY (StorageDeviceProperty, PropertyStandardQuery) of
// "\\.\PhysicalDrive<n>": the descriptor's bytes, at most `room`.
base::Result<std::vector<std::uint8_t>, Win32Error> query_storage_device_descriptor(
    std::uint32_t disk_number, std::size_t room);

// Lays the hardware down in the model of `root` (what a layout or a test writes).
base::Status set_firmware_table(const std::filesystem::path& root,
                                std::span<const std::uint8_t> table);
base::Status set_volume_disk_extents(const std::filesystem::path& root, std::uint64_t volume_serial,
                                     const std::vector<DiskExtent>& extents);
base::Status set_drive_layout(const std::filesystem::path& root, std::uint32_t disk_number,
                              std::span<const std::uint8_t> layout);
base::Status set_volume_guid(const std::filesystem::path& root, std::uint64_t volume_serial,
                             std::string_view braced_guid);
base::Status set_storage_device_descriptor(const std::filesystem::path& root,
                                           std::uint32_t disk_number,
                                           std::span<const std::uint8_t> descriptor);
// A disk replaced while it is looked at: the next storage query of `disk_number` still reads the
// descriptor in place, and every one after it reads `descriptor`.
base::Status replace_storage_device_after_next_query(const std::filesystem::path& root,
                                                     std::uint32_t disk_number,
                                                     std::span<const std::uint8_t> descriptor);

}  // namespace quorvan::platform
