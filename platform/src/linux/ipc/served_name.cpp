#include "served_name.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvan::platform {
namespace {

// The lock file is this account's alone, and the one file of its name.
bool private_to_this_account(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
         st.st_nlink == 1;
}

// Puts a fresh private file at `path` in one step: a server that opened the old one finds the
// path no longer names it once it holds the lock, and tries again.
int replace_with_private(const std::string& path) {
  std::string made = path + ".XXXXXX";
  const int fd = ::mkostemp(made.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(made.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(made.c_str());
    return err;
  }
  return 0;
}

bool names(const std::string& path, const struct stat& file) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev &&
         named.st_ino == file.st_ino;
}

template <class Call>
int with_address(const std::string& path, Call call) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return call(address);
  }
  // The folder by a descriptor of its own, the socket by its last name under it: the kernel
  // resolves the folder's link in /proc to the folder itself, whatever its path's length.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ENAMETOOLONG;
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  const FileHandle dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  const std::string through =
      "/proc/self/fd/" + std::to_string(dir.get()) + "/" + path.substr(slash + 1);
  if (through.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
  return call(address);
}

}  // namespace

base::Result<FileHandle, int> take_server_lock(const std::string& path) {
  // Each round either takes the lock on a private file, meets a holder, or replaces a file that
  // was not private; a few rounds end any race between servers starting together.
  for (int round = 0; round < 8; ++round) {
    FileHandle lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
      if (errno != EACCES && errno != ELOOP) return base::fail(errno);
      // Another account's private file, or a link: only a folder of ours lets us replace it.
      if (replace_with_private(path) != 0) return base::fail(EACCES);
      continue;
    }
    struct stat opened {};
    if (::fstat(lock.get(), &opened) != 0) return base::fail(errno);
    if (!private_to_this_account(opened)) {
      // Replaced only while the path still names what was judged: a server that replaced it
      // meanwhile may already hold the private one.
      if (names(path, opened) && replace_with_private(path) != 0) return base::fail(EACCES);
      continue;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return base::fail(EWOULDBLOCK);
    // Replaced after our open: the lock is on a file no other server will open.
    if (!names(path, opened)) continue;
    return lock;
  }
  return base::fail(EWOULDBLOCK);
}

int bind_unix(int fd, const std::string& path) {
  return with_address(path, [fd](const sockaddr_un& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                         : errno;
  });
}

int connect_unix_at(int fd, const std::string& path) {
  return with_address(path, [fd](const sockaddr_un& address) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                            : errno;
  });
}

}  // namespace quorvan::platform
