#include "platform/model/machine_hardware.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/model/driver_store.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/utf16.hpp"

namespace quorvan::platform {

namespace fs = std::filesystem;

namespace {

base::Result<std::string, Win32Error> read_model_file(const fs::path& relative) {
  auto root = machine_root();
  if (!root.ok()) return base::fail(Win32Error{win32::kPathNotFound});
  std::ifstream in(root.value() / relative, std::ios::binary);
  if (!in) return base::fail(Win32Error{win32::kFileNotFound});
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

base::Status write_model_file(const fs::path& root, const fs::path& relative,
                              std::string_view bytes) {
  std::error_code ignored;
  fs::create_directories((root / relative).parent_path(), ignored);
  if (!write_file_atomically(root / relative, bytes).ok()) {
    return base::fail("cannot write " + (root / relative).string());
  }
  return {};
}

fs::path extents_file(std::uint64_t volume_serial) {
  return fs::path("devices") / ("volume-" + std::to_string(volume_serial) + ".extents");
}

fs::path layout_file(std::uint32_t disk_number) {
  return fs::path("devices") / ("PhysicalDrive" + std::to_string(disk_number) + ".layout");
}

fs::path guid_file(std::uint64_t volume_serial) {
  return fs::path("devices") / ("volume-" + std::to_string(volume_serial) + ".guid");
}

fs::path storage_file(std::uint32_t disk_number) {
  return fs::path("devices") / ("PhysicalDrive" + std::to_string(disk_number) + ".storage");
}

}  // namespace

base::Result<std::uint32_t, Win32Error> firmware_table_size() {
  if (auto code = injected_fault("GetSystemFirmwareTable.size"))
    return base::fail(Win32Error{*code});
  auto table = read_model_file("firmware/RSMB");
  if (!table.ok()) return base::fail(table.error());
  return static_cast<std::uint32_t>(table.value().size());
}

base::Result<std::vector<std::uint8_t>, Win32Error> read_firmware_table(std::uint32_t size) {
  if (auto code = injected_fault("GetSystemFirmwareTable")) return base::fail(Win32Error{*code});
  auto table = read_model_file("firmware/RSMB");
  if (!table.ok()) return base::fail(table.error());
  // A buffer too small gets nothing (the call answers with the size it needs).
  if (table.value().size() > size) return base::fail(Win32Error{win32::kInsufficientBuffer});
  return std::vector<std::uint8_t>(table.value().begin(), table.value().end());
}

base::Result<std::u16string, Win32Error> get_windows_directory() {
  if (auto code = injected_fault("GetWindowsDirectoryW")) return base::fail(Win32Error{*code});
  auto windows = windows_folder();
  if (!windows.ok()) return base::fail(windows.error());
  auto text = utf16_from_utf8(windows.value().string());
  if (!text) return base::fail(Win32Error{win32::kInvalidData});
  return *text;
}

base::Result<std::vector<DiskExtent>, Win32Error> query_volume_disk_extents(
    std::uint64_t volume_serial, std::size_t room) {
  if (auto code = injected_fault("DeviceIoControl.disk_extents")) {
    return base::fail(Win32Error{*code});
  }
  auto text = read_model_file(extents_file(volume_serial));
  if (!text.ok()) return base::fail(text.error());
  std::vector<DiskExtent> extents;
  std::istringstream lines(text.value());
  DiskExtent extent;
  while (lines >> extent.disk_number >> extent.starting_offset >> extent.length) {
    extents.push_back(extent);
  }
  if (!lines.eof()) return base::fail(Win32Error{win32::kInvalidData});
  if (extents.size() > room) return base::fail(Win32Error{kErrorMoreData});
  return extents;
}

base::Result<std::vector<std::uint8_t>, Win32Error> query_drive_layout(std::uint32_t disk_number) {
  if (auto code = injected_fault("DeviceIoControl.drive_layout")) {
    return base::fail(Win32Error{*code});
  }
  auto bytes = read_model_file(layout_file(disk_number));
  if (!bytes.ok()) return base::fail(bytes.error());
  return std::vector<std::uint8_t>(bytes.value().begin(), bytes.value().end());
}

base::Result<std::u16string, Win32Error> get_final_path_by_volume_guid(
    const ProtectedDirectory& directory) {
  if (auto code = injected_fault("GetFinalPathNameByHandleW")) {
    return base::fail(Win32Error{*code});
  }
  auto guid = read_model_file(guid_file(directory.identity().device));
  if (!guid.ok()) return base::fail(guid.error());
  std::string path = "\\\\?\\Volume" + guid.value();
  for (const auto& part : directory.path().relative_path()) path += "\\" + part.string();
  auto text = utf16_from_utf8(path);
  if (!text) return base::fail(Win32Error{win32::kInvalidData});
  return *text;
}

base::Result<std::vector<std::uint8_t>, Win32Error> query_storage_device_descriptor(
    std::uint32_t disk_number, std::size_t room) {
  if (auto code = injected_fault("DeviceIoControl.storage_property")) {
    return base::fail(Win32Error{*code});
  }
  auto bytes = read_model_file(storage_file(disk_number));
  if (!bytes.ok()) return base::fail(bytes.error());
  // A disk replaced while it is looked at answers the next query as its successor.
  if (auto root = machine_root(); root.ok()) {
    const fs::path current = root.value() / storage_file(disk_number);
    fs::path successor = current;
    successor += ".next";
    std::error_code absent;
    fs::rename(successor, current, absent);
  }
  const std::size_t kept = std::min(bytes.value().size(), room);
  return std::vector<std::uint8_t>(bytes.value().begin(), bytes.value().begin() + kept);
}

base::Status set_firmware_table(const fs::path& root, std::span<const std::uint8_t> table) {
  return write_model_file(
      root, "firmware/RSMB",
      std::string_view(reinterpret_cast<const char*>(table.data()), table.size()));
}

base::Status set_volume_disk_extents(const fs::path& root, std::uint64_t volume_serial,
                                     const std::vector<DiskExtent>& extents) {
  std::string text;
  for (const auto& e : extents) {
    text += std::to_string(e.disk_number) + " " + std::to_string(e.starting_offset) + " " +
            std::to_string(e.length) + "\n";
  }
  return write_model_file(root, extents_file(volume_serial), text);
}

base::Status set_drive_layout(const fs::path& root, std::uint32_t disk_number,
                              std::span<const std::uint8_t> layout) {
  return write_model_file(
      root, layout_file(disk_number),
      std::string_view(reinterpret_cast<const char*>(layout.data()), layout.size()));
}

base::Status set_volume_guid(const fs::path& root, std::uint64_t volume_serial,
                             std::string_view braced_guid) {
  return write_model_file(root, guid_file(volume_serial), braced_guid);
}

base::Status set_storage_device_descriptor(const fs::path& root, std::uint32_t disk_number,
                                           std::span<const std::uint8_t> descriptor) {
  return write_model_file(
      root, storage_file(disk_number),
      std::string_view(reinterpret_cast<const char*>(descriptor.data()), descriptor.size()));
}

base::Status replace_storage_device_after_next_query(const fs::path& root,
                                                     std::uint32_t disk_number,
                                                     std::span<const std::uint8_t> descriptor) {
  fs::path successor = storage_file(disk_number);
  successor += ".next";
  return write_model_file(
      root, successor,
      std::string_view(reinterpret_cast<const char*>(descriptor.data()), descriptor.size()));
}

}  // namespace quorvan::platform
