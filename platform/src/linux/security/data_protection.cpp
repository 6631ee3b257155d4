/*
 * Seals and opens byte strings under a 256-bit key held in a file, one key for the machine and one
 * for each account. Sealing loads the key, or creates it on first use, encrypts with AES-256-GCM
 * and puts kMagic in front; opening checks that prefix before it loads a key. The entropy given
 * when sealing must be given again when opening. Keys are not cached between calls, and the copies
 * held here are wiped after use.
 */
#include "platform/security/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/system_random.hpp"

namespace quorvan::platform {

namespace {

// Marks the blob format. Blobs already stored begin with these four bytes, so changing them makes
// those blobs unreadable.
constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'D', 'P', '1'};

// Owns one descriptor and closes it on every way out of a scope. A negative value is a failed open
// with nothing to close. Copying is deleted because two owners would close the same number twice.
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

// Checks the opened descriptor rather than the path, so the file that passes is the very file that
// is read, even if the name is replaced meanwhile.
base::Result<Aes256Key> read_key(const std::filesystem::path& path, std::string_view failure) {
  auto key_failure = [&] { return base::fail(std::string(failure)); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return key_failure();
  struct stat st {};
  // The mask 077 refuses any right for group or others: 0600 passes, 0640 leaves 040 and fails.
  // The owner must be the effective user, so the machine key too can be read only by processes
  // running as the account that owns it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != 32) {
    return key_failure();
  }
  Aes256Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after the size check; the
    // partial key is wiped, not returned.
    if (n <= 0) {
      secure_wipe(key);
      return key_failure();
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// The key is written whole under a private name and then linked into place, so a reader never
// sees a partial key and two first users agree on one key. The folder is made by the caller and
// must already be its own and closed to others.
base::Result<Aes256Key> key_in(const std::filesystem::path& dir, std::string_view name,
                               std::string_view failure) {
  auto key_failure = [&] { return base::fail(std::string(failure)); };
  std::filesystem::path path = dir / name;
  // An existing key file is never regenerated, even if read_key refuses it: a new key could not
  // open what was sealed under the old one.
  if (::access(path.c_str(), F_OK) == 0) return read_key(path, failure);

  Aes256Key fresh{};
  if (!fill_system_random(fresh)) return key_failure();
  // The process id keeps processes apart, as in user.key.4711.new. A file left by an earlier
  // process with the same id is removed first, since O_EXCL would fail on it.
  std::filesystem::path staged =
      dir / (std::string(name) + "." + std::to_string(::getpid()) + ".new");
  ::unlink(staged.c_str());
  {
    Fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = fd.get() >= 0 &&
              ::write(fd.get(), fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
              ::fsync(fd.get()) == 0;
    // Wiped before the result is tested, so success and failure are both covered; the key returned
    // at the end is read back from the file.
    secure_wipe(fresh);
    if (!ok) {
      ::unlink(staged.c_str());
      return key_failure();
    }
  }
  // Unlike rename, link does not replace an existing name, so the first process to get here wins.
  // EEXIST is therefore no failure: the loser drops its own key and reads the winner's.
  int linked = ::link(staged.c_str(), path.c_str());
  // Saved at once, because the unlink below may overwrite errno.
  int link_errno = errno;
  ::unlink(staged.c_str());
  if (linked != 0 && link_errno != EEXIST) return key_failure();
  return read_key(path, failure);
}

// A folder of the caller's own: a real directory (not a link) owned by this account that no
// other account may write to.
bool own_closed_folder(const std::filesystem::path& dir) {
  // The mask 022 looks at write rights only: 0755 passes, 0775 leaves 020 and fails. lstat reports
  // a link as a link, so the directory test refuses it.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// Creates the key if there is none, so even an unprotect call can be what makes it.
base::Result<Aes256Key> machine_key() {
  auto key_failure = [] { return base::fail(std::string(kMachineKeyFailure)); };
  auto root = machine_root();
  if (!root) return key_failure();
  std::filesystem::path dir = *root / "system" / "data-protection";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return key_failure();
  ::chmod(dir.c_str(), 0700);
  return key_in(dir, "machine.key", kMachineKeyFailure);
}

// Each account's key lives in that account's own profile, made by that account on first use:
// every folder from the profile down must be the account's own and closed to others' writes, so
// no other account can read, replace or plant it.
base::Result<Aes256Key> user_key() {
  auto key_failure = [] { return base::fail(std::string(kUserKeyFailure)); };
  auto profile = user_profile_dir();
  if (!profile) return key_failure();
  std::error_code ec;
  if (!std::filesystem::exists(*profile, ec)) {
    std::filesystem::create_directories(profile->parent_path(), ec);
    if (ec || ::mkdir(profile->c_str(), 0700) != 0) return key_failure();
  }
  std::filesystem::path dir = *profile;
  if (!own_closed_folder(dir)) return key_failure();
  for (const char* part : {"AppData", "Roaming", "Microsoft", "Protect"}) {
    dir /= part;
    // An existing folder is accepted here but must still pass the ownership check, and does so
    // before anything is created beneath it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return key_failure();
    if (!own_closed_folder(dir)) return key_failure();
  }
  ::chmod(dir.c_str(), 0700);
  return key_in(dir, "user.key", kUserKeyFailure);
}

// Takes the whole result so that a failed key load passes through as the error. Only the local
// copy of the key is wiped here; the caller wipes its own.
base::Result<std::vector<std::uint8_t>> seal_under(const base::Result<Aes256Key>& chosen,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<const std::uint8_t> entropy) {
  if (!chosen) return base::fail(chosen.error());
  Aes256Key key = *chosen;
  auto sealed = aes_256_gcm_seal(key, entropy, plaintext);
  secure_wipe(key);
  if (!sealed) return base::fail(sealed.error());
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// Takes a function instead of a key so that input with the wrong prefix is refused before a key
// file is read or created.
base::Result<std::vector<std::uint8_t>> open_under(base::Result<Aes256Key> (*key_of)(),
                                                   std::span<const std::uint8_t> sealed,
                                                   std::span<const std::uint8_t> entropy) {
  // The size test must come first: with three bytes of input, the comparison would read past the
  // end.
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
  // A failed result holds no key to wipe.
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

// Both scopes use the same prefix, so a machine blob passed here gets through the format check and
// is refused only by the cipher, under the user key.
base::Result<std::vector<std::uint8_t>> unprotect_user_data(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> entropy) {
  return open_under(&user_key, sealed, entropy);
}

}  // namespace quorvan::platform
