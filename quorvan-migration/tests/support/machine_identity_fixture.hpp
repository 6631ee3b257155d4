#pragma once

// A sound machine identity laid down in a model machine: a firmware table with one System
// Information structure, the Windows folder, ProgramData's volume as one extent of disk 0 and
// that disk's GPT layout; and the builders of those bytes for tests that break them.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorvan::migration::testing {

// A raw SMBIOS table: the 8-byte header, then each structure (its formatted area as given and
// an empty string set), ending with an End of Table structure unless `end` is false.
std::vector<std::uint8_t> smbios_table(const std::vector<std::vector<std::uint8_t>>& structures,
                                       bool end = true);
// A System Information structure of `length` formatted bytes (at least 24) with `uuid_byte` in
// every byte of its UUID.
std::vector<std::uint8_t> system_information(std::uint8_t uuid_byte, std::uint8_t length = 27);
// A GPT drive layout of one partition with `guid_byte` in every byte of the disk GUID.
std::vector<std::uint8_t> gpt_layout(std::uint8_t guid_byte);

// The whole identity, in the machine of `root` (which must be the current machine root).
void lay_down_machine_identity(const std::filesystem::path& root);

}  // namespace quorvan::migration::testing
