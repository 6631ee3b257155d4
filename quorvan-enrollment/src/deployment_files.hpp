#pragma once

// What the deployment and the publication share: their marker records' byte fields, a payload
// member's bytes, and the journal comparison that ends each pass.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "platform/protected_files.hpp"
#include "quorvan_enrollment/install_store_view.hpp"
#include "quorvan_migration/install_records.hpp"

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

// The member's bytes from the payload folder, which must be what the record names (Evidence).
base::Result<std::string, MigrationError> payload_member(const std::filesystem::path& folder,
                                                         const migration::Member& member);

}  // namespace quorvan::quorvan_enrollment
