#include "testing/machine/machine_identity.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <fstream>

#include "base/little_endian.hpp"
#include "platform/model/machine_hardware.hpp"

namespace quorvan::testing {

std::vector<std::uint8_t> smbios_table(const std::vector<std::vector<std::uint8_t>>& structures,
                                       bool end) {
  std::vector<std::uint8_t> body;
  auto add = [&](const std::vector<std::uint8_t>& formatted) {
    body.insert(body.end(), formatted.begin(), formatted.end());
    body.push_back(0);
    body.push_back(0);
  };
  for (const auto& s : structures) add(s);
  if (end) add({127, 4, 0, 0});
  std::vector<std::uint8_t> table = {0, 3, 2, 0};
  base::append_le<std::uint32_t>(table, static_cast<std::uint32_t>(body.size()));
  table.insert(table.end(), body.begin(), body.end());
  return table;
}

std::vector<std::uint8_t> system_information(std::uint8_t uuid_byte, std::uint8_t length) {
  std::vector<std::uint8_t> s(length, 0);
  s[0] = 1;
  s[1] = length;
  for (std::size_t i = 8; i < 24 && i < s.size(); ++i) s[i] = uuid_byte;
  return s;
}

std::vector<std::uint8_t> gpt_layout(std::uint8_t guid_byte) {
  std::vector<std::uint8_t> layout(48 + 144, 0);
  base::store_le<std::uint32_t>(layout.data(), 1);      // GPT
  base::store_le<std::uint32_t>(layout.data() + 4, 1);  // one partition
  for (std::size_t i = 8; i < 24; ++i) layout[i] = guid_byte;
  base::store_le<std::uint64_t>(layout.data() + 24, 34 * 512);
  base::store_le<std::uint64_t>(layout.data() + 32, 1 << 30);
  base::store_le<std::uint32_t>(layout.data() + 40, 128);
  return layout;
}

std::vector<std::uint8_t> storage_descriptor(std::string_view serial, std::uint32_t bus_type) {
  constexpr std::uint32_t kFixedPart = 40;
  // Sized once: growing a 40-byte vector by the serial trips g++'s bounds warning at -O2.
  std::vector<std::uint8_t> d(kFixedPart + serial.size() + 1, 0);
  std::copy(serial.begin(), serial.end(), d.begin() + kFixedPart);
  base::store_le<std::uint32_t>(d.data(), kFixedPart);  // version
  base::store_le<std::uint32_t>(d.data() + 4, static_cast<std::uint32_t>(d.size()));
  base::store_le<std::uint32_t>(d.data() + 24, kFixedPart);  // serial number offset
  base::store_le<std::uint32_t>(d.data() + 28, bus_type);
  return d;
}

bool lay_down_machine_identity(const std::filesystem::path& root) {
  if (!platform::set_firmware_table(root, smbios_table({system_information(0x5A)})).ok()) {
    return false;
  }
  std::filesystem::create_directories(root / "Windows");
  std::filesystem::create_directories(root / "ProgramData");
  struct stat st {};
  if (::stat((root / "ProgramData").c_str(), &st) != 0) return false;
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  return platform::set_volume_disk_extents(root, device, {{0, 1 << 20, 1 << 30}}).ok() &&
         platform::set_volume_guid(root, device, kVolumeGuid).ok() &&
         platform::set_drive_layout(root, 0, gpt_layout(0x6B)).ok() &&
         platform::set_storage_device_descriptor(root, 0, storage_descriptor("  WD-7QX2 ")).ok();
}

std::filesystem::path lay_down_driver_store(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const auto put = [](const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  const fs::path system = root / "Windows" / "System32";
  fs::create_directories(system);
  put(system / "DismApi.dll",
      "DismInitialize\nDismShutdown\nDismOpenSession\nDismCloseSession\nDismGetDrivers\n"
      "DismGetDriverInfo\nDismDelete\n");
  const fs::path package = system / "DriverStore" / "FileRepository" / "net.inf_amd64_1";
  fs::create_directories(package);
  fs::create_directories(root / "Windows" / "INF");
  // Published as oem1.inf: the INF itself and its record, so that the next package published
  // takes another name and this one stays in the store.
  const std::string_view inf = "[Version]\nClass=Net\nProvider=Someone\n";
  put(package / "net.inf", inf);
  put(root / "Windows" / "INF" / "oem1.inf", inf);
  put(root / "Windows" / "INF" / "oem1.pnf", "net.inf_amd64_1/net.inf");
  return package;
}

}  // namespace quorvan::testing
