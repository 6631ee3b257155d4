#pragma once

// A sound machine identity laid down in a model machine: a firmware table with one System
// Information structure, the Windows folder, ProgramData's volume with its GUID as one extent of
// disk 0, and that disk's GPT layout and storage descriptor; and the builders of those bytes for
// tests that break them.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvan::testing {

// A raw SMBIOS table: the 8-byte header, then each structure (its formatted area as given and
// an empty string set), ending with an End of Table structure unless `end` is false.
std::vector<std::uint8_t> smbios_table(const std::vector<std::vector<std::uint8_t>>& structures,
                                       bool end = true);
// A System Information structure of `length` formatted bytes (at least 24) with `uuid_byte` in
// every byte of its UUID.
std::vector<std::uint8_t> system_information(std::uint8_t uuid_byte, std::uint8_t length = 27);
// A GPT drive layout of one partition with `guid_byte` in every byte of the disk GUID.
std::vector<std::uint8_t> gpt_layout(std::uint8_t guid_byte);

// A STORAGE_DEVICE_DESCRIPTOR of a fixed direct-access disk on `bus_type` (11, SATA, unless
// given) whose serial number `serial` follows the fixed part, then a zero byte.
std::vector<std::uint8_t> storage_descriptor(std::string_view serial, std::uint32_t bus_type = 11);
inline constexpr std::string_view kVolumeGuid = "{6B0D2C4E-1A2B-4C3D-8E9F-0A1B2C3D4E5F}";

// The whole identity, in the machine of `root` (which must be the current machine root); false
// when a piece of it cannot be laid down.
bool lay_down_machine_identity(const std::filesystem::path& root);

// The servicing API over a driver store holding one package of another vendor, in the machine
// of `root`; the package's folder.
std::filesystem::path lay_down_driver_store(const std::filesystem::path& root);

}  // namespace quorvan::testing
