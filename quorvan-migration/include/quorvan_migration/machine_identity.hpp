#pragma once

// The identity of the hardware that holds a protected directory: the firmware's system UUID, the
// directory's volume (which must be the Windows directory's, on one disk extent) and that disk's
// GPT id. Everything is read, nothing is written.

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "platform/protected_files.hpp"
#include "quorvan_migration/store_records.hpp"

namespace quorvan::migration {

using platform::MigrationError;

struct MachineIdentity {
  Id16 firmware_uuid{};
  Id16 disk_id{};
  std::uint64_t volume_serial = 0;
  friend bool operator==(const MachineIdentity&, const MachineIdentity&) = default;
};

// The raw SMBIOS table's one System Information structure's UUID. A malformed or truncated table
// is Evidence; a short or repeated System Information structure, or a UUID of all zero or all
// 0xFF bytes, is Binding.
base::Result<Id16, MigrationError> read_smbios_system_uuid(std::span<const std::uint8_t> table);

// The disk GUID of a DRIVE_LAYOUT_INFORMATION_EX: a disk that is not GPT or has no partition is
// UnsupportedWindows, a truncated or inconsistent layout Evidence, a blank GUID Binding.
base::Result<Id16, MigrationError> read_gpt_disk_id(std::span<const std::uint8_t> layout);

// Reads the firmware table, proves that `directory` shares the Windows directory's volume and
// that the volume is one extent of one disk, reads that disk's layout, then reads the extents a
// second time (another disk: Binding).
base::Result<MachineIdentity, MigrationError> read_machine_identity(
    const platform::ProtectedDirectory& directory);

}  // namespace quorvan::migration
