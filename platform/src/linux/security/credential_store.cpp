/*
 * Keeps each credential as one sealed file in the Credentials folder of the user's profile, and
 * reads, replaces and deletes those files. The target and user name together decide both the
 * file's path and the entropy for sealing, so a read must pass exactly the pair that the write
 * used. Nothing is cached here: each call works out the path again and goes to disk. Failures come
 * back as results with a message.
 */
#include "platform/security/credential_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "platform/security/data_protection.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

namespace {

namespace fs = std::filesystem;

// The target and user name, joined by a NUL: the entry's name (as hex, so no name steers the
// path) and the entropy its secret is sealed with (so an entry copied under another name does
// not open).
std::string entry_key(std::string_view target, std::string_view user) {
  std::string key(target);
  // The NUL keeps pairs apart: "ab" with "c" gives the bytes 61 62 00 63 and the file
  // 61620063.cred, while "a" with "bc" gives 61006263.cred. This holds as long as targets contain
  // no NUL.
  key.push_back('\0');
  key.append(user);
  return key;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

base::Result<fs::path> credentials_folder() {
  auto profile = user_profile_dir();
  if (!profile) return base::fail("credential store unavailable: " + profile.error().message);
  return *profile / "Credentials";
}

base::Result<fs::path> entry_path(std::string_view target, std::string_view user) {
  QUORVAN_TRY_ASSIGN(fs::path folder, credentials_folder());
  const std::string key = entry_key(target, user);
  return folder / (base::hex_encode(bytes_of(key)) + ".cred");
}

}  // namespace

base::Result<std::optional<std::string>> read_generic_credential(std::string_view target,
                                                                 std::string_view user) {
  QUORVAN_TRY_ASSIGN(fs::path path, entry_path(target, user));
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Tested before ec, because the library may set ec for a missing file too; the other order would
  // turn an absent entry into an error instead of an empty optional. A link is not followed, so it
  // fails the regular-file test below.
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
  if (ec || status.type() != fs::file_type::regular) {
    return base::fail("credential entry unreadable");
  }
  auto sealed = read_file_prefix(path, 1 << 20);
  if (!sealed) return base::fail("credential entry unreadable: " + sealed.error().display());
  const std::string key = entry_key(target, user);
  auto opened = unprotect_user_data(bytes_of(*sealed), bytes_of(key));
  if (!opened) return base::fail("credential entry unreadable: " + opened.error().message);
  return std::optional<std::string>(std::string(opened->begin(), opened->end()));
}

base::Status write_generic_credential(std::string_view target, std::string_view user,
                                      std::string_view secret) {
  QUORVAN_TRY_ASSIGN(fs::path path, entry_path(target, user));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail("credential store unavailable: " + ec.message());
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string key = entry_key(target, user);
  // Sealed before the entry's file is touched, so a failure here leaves an earlier entry as it
  // was.
  auto sealed = protect_user_data(bytes_of(secret), bytes_of(key));
  if (!sealed) return base::fail(sealed.error());
  auto written = write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()),
      0600);
  if (!written) return base::fail("credential entry not written: " + written.error().display());
  return {};
}

// Removing an absent entry succeeds, so a delete can be repeated. A link at the path is itself
// removed, not the file it points to.
base::Status delete_generic_credential(std::string_view target, std::string_view user) {
  QUORVAN_TRY_ASSIGN(fs::path path, entry_path(target, user));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail("credential entry not removed: " + ec.message());
  }
  return {};
}

}  // namespace quorvan::platform
