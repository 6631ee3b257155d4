/*
 * Seals and opens byte strings with AES-256-GCM under a key kept in a file below the machine root,
 * one key for the machine and one for each effective uid. Sealing and opening both reach the key
 * through protection_key, which creates the file on first use and otherwise hands over to
 * read_key. A sealed value is the four bytes of kMagic followed by the cipher's output. The
 * caller's entropy goes into the cipher call but is not added to that value, so the caller has to
 * supply it again when opening.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/crypto.hpp"
#include "platform/machine_root.hpp"
#include "platform/system_random.hpp"

namespace quorvan::platform {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'D', 'P', '1'};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::string_view kMachineKeyFailure = "machine protection key";
constexpr std::string_view kUserKeyFailure = "user protection key";

// The checks run on the open descriptor and not on the path, so the file that was checked is the
// file that is read, even if the name is replaced in between.
base::Result<Aes256Key> read_key(const std::filesystem::path& path, std::string_view failure) {
  auto key_failure = [&] { return base::fail(std::string(failure)); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return key_failure();
  struct stat st {};
  // The mask refuses every group and other bit: mode 0600 passes, while 0640 leaves 040 and fails.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != 32) {
    return key_failure();
  }
  Aes256Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before 32 bytes although fstat saw them all, so the partial key is
    // wiped and refused.
    if (n <= 0) {
      secure_wipe(key);
      return key_failure();
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// The key is written whole under a private name and then linked into place, so a reader never
// sees a partial key and two first users agree on one key.
base::Result<Aes256Key> protection_key(std::string_view name, std::string_view failure) {
  auto key_failure = [&] { return base::fail(std::string(failure)); };
  auto root = machine_root();
  if (!root) return key_failure();
  std::filesystem::path dir = *root / "system" / "data-protection";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return key_failure();
  ::chmod(dir.c_str(), 0700);
  std::filesystem::path path = dir / name;
  // A key file that exists but fails the checks of read_key is an error and is not replaced: a new
  // key could not open anything sealed under the old one.
  if (::access(path.c_str(), F_OK) == 0) return read_key(path, failure);

  Aes256Key fresh{};
  if (!fill_system_random(fresh)) return key_failure();
  // The process id keeps the staged names of two processes apart, as in machine.key.4711.new. A
  // leftover of that name is removed first, because O_EXCL refuses an existing file.
  std::filesystem::path staged =
      dir / (std::string(name) + "." + std::to_string(::getpid()) + ".new");
  ::unlink(staged.c_str());
  {
    // The key is flushed to disk before link gives it its final name, so that name does not come
    // to stand for bytes that were never stored.
    Fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = fd.get() >= 0 &&
              ::write(fd.get(), fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
              ::fsync(fd.get()) == 0;
    secure_wipe(fresh);
    if (!ok) {
      ::unlink(staged.c_str());
      return key_failure();
    }
  }
  int linked = ::link(staged.c_str(), path.c_str());
  // Saved at once, because the unlink that follows may overwrite errno.
  int link_errno = errno;
  ::unlink(staged.c_str());
  // EEXIST means another first user linked its key earlier. That key wins: it is read below, and
  // the one made here goes with its staged name.
  if (linked != 0 && link_errno != EEXIST) return key_failure();
  return read_key(path, failure);
}

base::Result<Aes256Key> machine_key() { return protection_key("machine.key", kMachineKeyFailure); }

// One key per account, beside the machine key, named by the account's uid.
base::Result<Aes256Key> user_key() {
  return protection_key("user-" + std::to_string(::geteuid()) + ".key", kUserKeyFailure);
}

// Takes the key lookup as a result, so callers can pass a failed lookup straight in and get its
// error back.
base::Result<std::vector<std::uint8_t>> seal_under(const base::Result<Aes256Key>& chosen,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<const std::uint8_t> entropy) {
  if (!chosen) return base::fail(chosen.error());
  // The argument is const, so a copy is made that can be wiped here; the caller wipes its own.
  Aes256Key key = *chosen;
  auto sealed = aes_256_gcm_seal(key, entropy, plaintext);
  secure_wipe(key);
  if (!sealed) return base::fail(sealed.error());
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// Takes the key lookup as a function, so that input with a wrong prefix is refused before a key
// file is read or created.
base::Result<std::vector<std::uint8_t>> open_under(base::Result<Aes256Key> (*key_of)(),
                                                   std::span<const std::uint8_t> sealed,
                                                   std::span<const std::uint8_t> entropy) {
  if (sealed.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), sealed.begin())) {
    return base::fail("protected data format");
  }
  auto key = key_of();
  if (!key) return base::fail(key.error());
  auto opened = aes_256_gcm_open(*key, entropy, sealed.subspan(kMagic.size()));
  secure_wipe(*key);
  return opened;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> protect_machine_data(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy) {
  auto key = machine_key();
  auto sealed = seal_under(key, plaintext, entropy);
  if (key) secure_wipe(*key);
  return sealed;
}

base::Result<std::vector<std::uint8_t>> unprotect_machine_data(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> entropy) {
  return open_under(&machine_key, sealed, entropy);
}

base::Result<std::vector<std::uint8_t>> protect_user_data(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy) {
  auto key = user_key();
  auto sealed = seal_under(key, plaintext, entropy);
  if (key) secure_wipe(*key);
  return sealed;
}

base::Result<std::vector<std::uint8_t>> unprotect_user_data(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> entropy) {
  return open_under(&user_key, sealed, entropy);
}

}  // namespace quorvan::platform
