#include "platform/files/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

constexpr std::string_view kSignatureSuffix = ".p7s";

}  // namespace

base::Result<std::vector<ListedEntry>, std::uint32_t> list_open_folder(const FileHandle& folder) {
  if (!folder.valid()) return base::fail(win32::kInvalidHandle);
  // The listing reads its own open of the same folder, so the caller's handle keeps its offset.
  const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(win32_from_errno(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return base::fail(win32_from_errno(error));
  }
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ListedKind kind = ListedKind::other;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) kind = ListedKind::link;
      else if (S_ISDIR(st.st_mode)) kind = ListedKind::folder;
      else if (S_ISREG(st.st_mode)) kind = ListedKind::file;
    } else if (errno != ENOENT) {
      const int error = errno;
      ::closedir(dir);
      return base::fail(win32_from_errno(error));
    } else {
      continue;  // gone since it was listed
    }
    out.push_back({name, kind});
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return base::fail(win32_from_errno(error));
  // A file's signature is kept beside it here, where Windows embeds it in the file: it is not an
  // entry of its own.
  std::set<std::string> files;
  for (const ListedEntry& entry : out) {
    if (entry.kind == ListedKind::file) files.insert(entry.name);
  }
  std::erase_if(out, [&files](const ListedEntry& entry) {
    return entry.kind == ListedKind::file && entry.name.ends_with(kSignatureSuffix) &&
           files.contains(entry.name.substr(0, entry.name.size() - kSignatureSuffix.size()));
  });
  return out;
}

}  // namespace quorvan::platform
