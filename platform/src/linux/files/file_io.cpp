/*
 * Writes, resizes, flushes and renames files, with a fault point ahead of each of these steps. The
 * step functions share one counter and one armed fault, both under a mutex; when the count reaches
 * the armed number, the step fails with a chosen code or the process ends there.
 * write_file_through chains the steps into a durable replacement of a file. Opening, closing and
 * reading are not counted, so they do not shift step numbers.
 */
#include "platform/files/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace quorvan::platform {

IoError IoError::from_errno(int error) {
  return {IoErrorKind::other, std::strerror(error), win32_from_errno(error)};
}

namespace {

// Guards the three variables below. arm_from_environment takes no lock itself and relies on its
// caller holding this one.
std::mutex fault_mutex;
std::optional<FileFault> armed_fault;
std::uint64_t steps_taken = 0;
// Set by the first step or by arm_file_fault, whichever comes first, so the environment is
// consulted at most once and cannot replace a fault chosen in code.
bool environment_read = false;

// A program a test starts can be stopped at its own n-th step: the environment names n.
void arm_from_environment() {
  environment_read = true;
  const char* text = std::getenv(kFileFaultStopEnvironment);
  if (text == nullptr || armed_fault) return;
  std::uint64_t step = 0;
  const std::string_view digits(text);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), step);
  // The whole text must be a positive decimal number: "7" arms step 7, while "7x", "0" and an
  // empty text arm nothing.
  if (error != std::errc{} || end != digits.data() + digits.size() || step == 0) return;
  armed_fault = FileFault{step, FileFaultEffect::stop};
}

// What the fault point asks of the step about to be taken.
enum class Verdict { proceed, fail, stop };

struct Passage {
  Verdict verdict = Verdict::proceed;
  std::uint32_t code = 0;
  std::optional<std::uint64_t> kept;  // for a stop: the bytes of a write it lets through
};

// Counts the step first, then compares, so steps are numbered from 1. With a fault at step 3, two
// steps proceed, the third is hit and the fourth proceeds again, because only an equal count
// matches.
Passage pass_fault_point() {
  std::lock_guard lock(fault_mutex);
  if (!environment_read) arm_from_environment();
  ++steps_taken;
  if (!armed_fault || armed_fault->step != steps_taken) return {};
  if (armed_fault->effect == FileFaultEffect::stop) return {Verdict::stop, 0, armed_fault->kept};
  return {Verdict::fail, armed_fault->code, std::nullopt};
}

// Ends the process where it stands: no destructors, no buffered output, as a crash would.
[[noreturn]] void stop_here(int status = kFileFaultStopStatus) {
  ::_exit(status);
}

// A step that writes no bytes stops before it is taken; with a length to keep, nothing longer is
// left to try there.
[[noreturn]] void stop_before(const Passage& passage) {
  stop_here(passage.kept ? kFileFaultStopLastStatus : kFileFaultStopStatus);
}

// The part of a stopped write that reaches the file, and how the process then ends.
struct TornWrite {
  std::string_view bytes;
  int status = kFileFaultStopStatus;
};

// For a write of 10 bytes: with no kept length, 5 reach the file; with kept 4, 4 do. With kept 10
// or more all 10 do, and the other exit status tells the parent process that larger lengths would
// change nothing.
TornWrite torn(const Passage& passage, std::string_view bytes) {
  if (!passage.kept) return {bytes.substr(0, bytes.size() / 2), kFileFaultStopStatus};
  if (*passage.kept >= bytes.size()) return {bytes, kFileFaultStopLastStatus};
  return {bytes.substr(0, static_cast<std::size_t>(*passage.kept)), kFileFaultStopStatus};
}

base::Result<void, IoError> fail_last_error() {
  return base::fail(IoError::from_errno(errno));
}

// A write that stops after taking part of its bytes is a short write, whatever refused the rest.
base::Result<void, IoError> fail_write(std::size_t done) {
  auto error = IoError::from_errno(errno);
  // If 4,096 of 10,000 bytes were written before the disk filled up, the code becomes kWriteFault
  // while the message still describes the errno.
  if (done > 0) error.windows_error = win32::kWriteFault;
  return base::fail(std::move(error));
}

base::Result<void, IoError> injected(std::uint32_t code) {
  return base::fail(IoError::windows(code));
}

// pwrite may take fewer bytes than asked, so the loop goes on from offset + done until all are
// written. The descriptor's own offset does not move, and empty input succeeds without a system
// call.
base::Result<void, IoError> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_write(done);
    // A zero result makes no progress and sets no errno; retrying it could loop forever.
    if (n == 0) return base::fail(IoError::windows(win32::kWriteFault));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Works like pwrite_all but writes at the descriptor's own position, so where the bytes land
// depends on how the file was opened and positioned.
base::Result<void, IoError> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_write(done);
    if (n == 0) return base::fail(IoError::windows(win32::kWriteFault));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Restarts the count, so a fault's step number is relative to this call. Passing nullopt disarms,
// and also keeps the environment from arming a fault later.
void arm_file_fault(std::optional<FileFault> fault) {
  std::lock_guard lock(fault_mutex);
  environment_read = true;
  armed_fault = fault;
  steps_taken = 0;
}

std::uint64_t file_steps_taken() {
  std::lock_guard lock(fault_mutex);
  return steps_taken;
}

base::Result<void, IoError> write_file_at(const FileHandle& file, std::string_view bytes,
                                          std::uint64_t offset) {
  auto passage = pass_fault_point();
  if (passage.verdict == Verdict::fail) return injected(passage.code);
  if (passage.verdict == Verdict::stop) {
    // The partial write goes through the same loop as a full one; its result is dropped because
    // the process ends right after.
    const TornWrite cut = torn(passage, bytes);
    (void)pwrite_all(file.get(), cut.bytes, offset);
    stop_here(cut.status);
  }
  return pwrite_all(file.get(), bytes, offset);
}

base::Result<void, IoError> append_to_file(const FileHandle& file, std::string_view bytes) {
  auto passage = pass_fault_point();
  if (passage.verdict == Verdict::fail) return injected(passage.code);
  if (passage.verdict == Verdict::stop) {
    const TornWrite cut = torn(passage, bytes);
    (void)write_all(file.get(), cut.bytes);
    stop_here(cut.status);
  }
  return write_all(file.get(), bytes);
}

base::Result<void, IoError> set_file_length(const FileHandle& file, std::uint64_t length) {
  auto passage = pass_fault_point();
  if (passage.verdict == Verdict::fail) return injected(passage.code);
  if (passage.verdict == Verdict::stop) stop_before(passage);
  if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) return fail_last_error();
  return {};
}

base::Result<void, IoError> flush_file(const FileHandle& file) {
  auto passage = pass_fault_point();
  if (passage.verdict == Verdict::fail) return injected(passage.code);
  if (passage.verdict == Verdict::stop) stop_before(passage);
  if (::fsync(file.get()) != 0) return fail_last_error();
  return {};
}

base::Result<void, IoError> rename_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  auto passage = pass_fault_point();
  if (passage.verdict == Verdict::fail) return injected(passage.code);
  if (passage.verdict == Verdict::stop) stop_before(passage);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_last_error();
  return {};
}

base::Result<void, IoError> flush_folder(const std::filesystem::path& folder) {
  auto passage = pass_fault_point();
  if (passage.verdict == Verdict::fail) return injected(passage.code);
  if (passage.verdict == Verdict::stop) stop_before(passage);
  // The parent path of a bare file name is empty and means the current folder. Syncing the folder
  // makes a rename inside it durable, which syncing the file alone does not.
  FileHandle dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return fail_last_error();
  return {};
}

base::Result<std::string, IoError> read_file_prefix(const std::filesystem::path& path,
                                                    std::uint64_t limit) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return base::fail(IoError::from_errno(errno));
  // The buffer follows the file, not the limit: a short file under a large limit costs its own
  // size. It starts at the size the file says it has and grows should the file be longer.
  const std::size_t most = static_cast<std::size_t>(limit);
  struct stat info {};
  std::size_t first = 4096;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    first = static_cast<std::size_t>(info.st_size) + 1;  // one more to see the end
  }
  // A limit of 0 gives an empty buffer, skips the loop and returns an empty string once the file
  // has opened.
  std::string bytes(std::min(most, first), '\0');
  std::size_t used = 0;
  while (used < most) {
    // Doubles the buffer, with 4,096 as floor and the limit as ceiling. A file that reported 100
    // bytes but keeps growing, under a limit of 10,000, gets 101, 4,096, 8,192 and then 10,000.
    // The buffer thus has room before each read, so a zero result means end of file.
    if (used == bytes.size()) bytes.resize(std::min(most, std::max<std::size_t>(4096, used * 2)));
    ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(IoError::from_errno(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
  auto temporary = target;
  // Added to the full name, so "a.json" becomes "a.json.tmp" in the same folder; rename cannot
  // cross file systems.
  temporary += ".tmp";
  return temporary;
}

base::Result<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes, unsigned mode) {
  return write_file_through(target, temporary_path_beside(target), bytes, mode);
}

base::Result<FileHandle, IoError> create_new_file(const std::filesystem::path& path,
                                                  unsigned mode) {
  // O_EXCL makes an existing name an error, even if it is a dangling link, so success means this
  // call created the file.
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(mode)));
  if (!file.valid()) return base::fail(IoError::from_errno(errno));
  return file;
}

base::Result<FileHandle, IoError> open_or_create_file(const std::filesystem::path& path,
                                                      unsigned mode) {
  // There is no O_TRUNC, so existing content is kept; mode matters only when the file is created.
  FileHandle file(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!file.valid()) return base::fail(IoError::from_errno(errno));
  return file;
}

base::Result<std::uint64_t, IoError> file_length(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return base::fail(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

// The order carries the guarantee: the content is flushed before the rename, so the target name
// does not come to lead to data not yet on disk, and the folder is flushed last to keep the
// rename. A failure before the rename leaves the old target untouched and may leave the temporary
// behind, which O_TRUNC empties next time. A failed folder flush is reported although the target
// is already replaced.
base::Result<void, IoError> write_file_through(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary,
                                               std::string_view bytes, unsigned mode) {
  FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         static_cast<mode_t>(mode)));
  if (!file.valid()) return fail_last_error();
  if (auto written = write_file_at(file, bytes, 0); !written) return written;
  if (auto flushed = flush_file(file); !flushed) return flushed;
  // release gives up ownership first, so the destructor does not close the same number again, and
  // close can still report a late write error before the rename.
  if (::close(file.release()) != 0) return fail_last_error();
  if (auto renamed = rename_file(temporary, target); !renamed) return renamed;
  return flush_folder(target.parent_path());
}

}  // namespace quorvan::platform
