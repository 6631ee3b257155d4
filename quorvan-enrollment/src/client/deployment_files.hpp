#pragma once

// What the deployment and the publication share: their marker records' byte fields, a payload
// member's bytes, and the journal comparison that ends each pass.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// A signed member's detached signature, which the model keeps beside it.
inline constexpr std::uint64_t kMemberSignatureLimit = 65'536;

template <std::size_t N>
inline void write_bytes(base::json::Writer& w, const std::array<std::uint8_t, N>& bytes) {
  w.begin_array();
  for (auto b : bytes) w.unsigned_integer(b);
  w.end_array();
}

// The model's folder identity: the device as the volume, the inode as the file's 128-bit id
// (little-endian, high half zero).
inline void write_directory_id(base::json::Writer& w, const platform::FileIdentity& id) {
  std::array<std::uint8_t, 16> file{};
  for (std::size_t i = 0; i < 8; ++i) file[i] = static_cast<std::uint8_t>(id.inode >> (8 * i));
  w.begin_object();
  w.key("volume");
  w.unsigned_integer(id.device);
  w.key("file");
  write_bytes(w, file);
  w.end_object();
}

// The store read again: not blocked (Persistence) and the journal's binding still `before`
// (Binding).
base::Result<void, MigrationError> journal_unchanged(const InstallStoreView& store,
                                                     const migration::Binding& before);

// The product's Gen2 folder: ProgramData\Quorvan opened from the volume root under the system
// default policy, and Gen2 opened or created in it as a service folder (the route and recovery
// services read and traverse it, the route service writes nothing there).
base::Result<platform::ProtectedDirectory, MigrationError> open_or_create_gen2_folder();
// The service folder `name` of Gen2, which is opened again from the volume root first; files made
// in a folder opened with `route_writes` let the route service write them.
base::Result<platform::ProtectedDirectory, MigrationError> open_or_create_gen2_child(
    std::string_view name, bool route_writes);

// The member's bytes from the payload folder, which must be what the record names (Evidence).
base::Result<std::string, MigrationError> payload_member(const std::filesystem::path& folder,
                                                         const migration::Member& member);

}  // namespace quorvan::quorvan_enrollment
