#pragma once

// Exact writes of protected files: a file is never replaced, only made to hold exactly the wanted
// bytes. What it holds already must be a prefix of them (a write an interruption cut short);
// anything else is refused. Every write is flushed, reported to the write-stop point, read back
// and compared.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

inline constexpr std::uint64_t kRotationFileLimit = 131'072;

// The whole content of an open file, refusing one above `limit` bytes with Evidence.
base::Result<std::vector<std::uint8_t>, MigrationError> read_rotation_file(
    const platform::ProtectedFile& file, std::uint64_t limit);

// Writes `data` whole into an open rotation file (which may hold anything) and checks it.
// Refuses a read-only holder, or more than 131,072 bytes, with Untrusted.
base::Result<void, MigrationError> write_protected_file_bounded(const platform::ProtectedFile& file,
                                                                bool read_only,
                                                                std::string_view data);

// Who may read a file besides its owner: no one, or users, who may also run it.
enum class ChildAccess { owner_only, users_read_execute };

// Makes `name` in `dir` hold exactly `data`: creates it when missing, completes a prefix,
// accepts the whole; any other content is Binding. With users' access a created file is given
// it, and the file held must grant it (Untrusted otherwise) before anything is read or written.
base::Result<void, MigrationError> write_exact_file_at(
    const platform::ProtectedDirectory& dir, std::string_view name, std::string_view data,
    ChildAccess access = ChildAccess::owner_only);

// Like write_exact_file_at, but a file that already has the wanted size (1 byte to 512 MiB) is
// only verified: its SHA-256 must be that of `data`, else Binding, and nothing is written.
base::Result<void, MigrationError> place_exact_protected_file(
    const platform::ProtectedDirectory& dir, std::string_view name, std::string_view data);

// Whether `name` exists in `dir` (looks only: no link is followed).
bool child_present(const platform::ProtectedDirectory& dir, std::string_view name);

std::string_view as_text(std::span<const std::uint8_t> bytes);

}  // namespace quorvan::quorvan_enrollment
