#include "quorvan_enrollment/client/exact_files.hpp"

#include <filesystem>
#include <optional>

#include "platform/security/crypto.hpp"
#include "platform/files/file_digest.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/program_folders.hpp"

namespace quorvan::quorvan_enrollment {

using base::fail;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

base::Result<std::vector<std::uint8_t>, MigrationError> read_rotation_file(
    const platform::ProtectedFile& file, std::uint64_t limit) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  if (*size > limit) return fail(MigrationError::Evidence);
  return file.read_from_start(limit, *size);
}

namespace {

// The whole data is written from offset 0 through the file layer (write, length, flush): over a
// file that holds a prefix of it, an interruption anywhere still leaves a prefix of it.
base::Result<void, MigrationError> write_and_check(const platform::ProtectedFile& file,
                                                   std::string_view data,
                                                   const MigrationError& differs) {
  if (auto wrote = file.overwrite(data); !wrote) return fail(wrote.error());
  auto back = read_rotation_file(file, data.size());
  if (!back) return fail(back.error() == MigrationError::Evidence ? differs : back.error());
  if (as_text(*back) != data) return fail(differs);
  return {};
}

}  // namespace

base::Result<void, MigrationError> write_protected_file_bounded(const platform::ProtectedFile& file,
                                                                bool read_only,
                                                                std::string_view data) {
  if (read_only || data.size() > kRotationFileLimit) return fail(MigrationError::Untrusted);
  // Emptied and flushed first: a write cut short then leaves a prefix of the new bytes, which
  // the rotation reads as a write in progress, never the old bytes overlaid by some new ones.
  if (!platform::set_file_length(file.handle(), 0) || !platform::flush_file(file.handle())) {
    return fail(MigrationError::Persistence);
  }
  return write_and_check(file, data, MigrationError::Persistence);
}

bool child_present(const platform::ProtectedDirectory& dir, std::string_view name) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(dir.path() / std::string(name), ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

base::Result<void, MigrationError> write_exact_file_at(const platform::ProtectedDirectory& dir,
                                                       std::string_view name, std::string_view data,
                                                       ChildAccess access) {
  bool present = child_present(dir, name);
  auto file = present ? dir.open_file(name, true) : dir.create_file(name);
  if (!file) return fail(file.error());
  if (access == ChildAccess::users_read_execute) {
    if (!present) {
      if (auto granted = platform::grant_users_read_execute(*file); !granted) {
        return fail(granted.error());
      }
    }
    if (auto ok = platform::verify_users_read_execute(*file); !ok) return fail(ok.error());
  }
  auto held = read_rotation_file(*file, data.size());
  // Longer than the wanted bytes is not a prefix of them.
  if (!held) {
    return fail(held.error() == MigrationError::Evidence ? MigrationError::Binding : held.error());
  }
  std::string_view have = as_text(*held);
  if (have == data) return {};
  if (!data.starts_with(have)) return fail(MigrationError::Binding);
  return write_and_check(*file, data, MigrationError::Binding);
}

base::Result<void, MigrationError> place_exact_protected_file(
    const platform::ProtectedDirectory& dir, std::string_view name, std::string_view data) {
  constexpr std::uint64_t kExactSizeLimit = 512ull * 1024 * 1024;
  std::optional<platform::ProtectedFile> complete;
  if (!data.empty() && data.size() <= kExactSizeLimit && child_present(dir, name)) {
    auto file = dir.open_file(name, false);
    if (file) {
      auto size = file->checked_size();
      if (size && *size == data.size()) complete = std::move(*file);
    }
  }
  if (!complete) return write_exact_file_at(dir, name, data);
  auto digest = platform::sha256_of_open_file(*complete);
  if (!digest) return fail(digest.error());
  if (*digest != platform::sha256(data)) return fail(MigrationError::Binding);
  if (auto size = complete->checked_size(); !size || *size != data.size()) {
    return fail(MigrationError::Binding);
  }
  return dir.revalidate();
}

}  // namespace quorvan::quorvan_enrollment
