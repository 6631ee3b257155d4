/*
 * Appends, rewrites, flushes, reads and locks protected store files, reporting failures as
 * MigrationError. The writing calls check the file's size first, write through write_at and then
 * count a finished step; a flush counts as a step as well. stop_process_after_write_steps arms a
 * process-wide fault point that ends the process at a chosen step.
 */
#include "platform/store_file_io.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorvan::platform {
namespace {

using base::fail;

// 0 means the fault point is off, and steps are then not counted at all.
std::atomic<std::uint64_t> stop_after{0};
std::atomic<std::uint64_t> steps_taken{0};

// Counts one finished write step and ends the process when the fault point says so. _exit runs
// no destructors or flushes, like the crash it stands for.
void finished_step() {
  const std::uint64_t limit = stop_after.load();
  // With a limit of 2, an append followed by a flush exits once the fsync has succeeded, before
  // flush_file returns.
  if (limit != 0 && steps_taken.fetch_add(1) + 1 == limit) ::_exit(kWriteStopExitCode);
}

// pwrite may take only part of the bytes, so this loops until all are written. The explicit offset
// leaves the descriptor's file position alone.
base::Result<void, MigrationError> write_at(int fd, std::string_view bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(MigrationError::Persistence);
    }
    if (n == 0) return fail(MigrationError::Persistence);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

base::Result<void, MigrationError> append_file(const ProtectedFile& file, std::string_view bytes) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  auto written = write_at(file.handle().get(), bytes, static_cast<off_t>(*size));
  if (!written) return written;
  finished_step();
  return {};
}

base::Result<void, MigrationError> rewrite_file(const ProtectedFile& file, std::string_view bytes) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  const int fd = file.handle().get();
  // Comes after the size check, so a file that fails the check keeps its contents. Truncation and
  // write together count as one step.
  if (::ftruncate(fd, 0) != 0) return fail(MigrationError::Persistence);
  auto written = write_at(fd, bytes, 0);
  if (!written) return written;
  finished_step();
  return {};
}

base::Result<void, MigrationError> flush_file(const ProtectedFile& file) {
  if (::fsync(file.handle().get()) != 0) return fail(MigrationError::Persistence);
  finished_step();
  return {};
}

base::Result<std::string, MigrationError> read_whole_file(const ProtectedFile& file,
                                                          std::uint64_t limit) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  if (*size > limit) return fail(MigrationError::Evidence);
  // Read to the size just checked: a file that grew meanwhile reads longer and is refused.
  auto bytes = file.read_from_start(*size, *size);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

base::Result<void, MigrationError> lock_file(const ProtectedFile& file, bool exclusive) {
  for (;;) {
    // LOCK_NB makes a lock held elsewhere fail at once with Persistence rather than wait; only an
    // interrupted call is tried again.
    if (::flock(file.handle().get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return {};
    if (errno != EINTR) return fail(MigrationError::Persistence);
  }
}

void stop_process_after_write_steps(std::uint64_t n) {
  // The count is cleared before the limit is set, so steps left from an earlier run are not
  // measured against the new limit.
  steps_taken.store(0);
  stop_after.store(n);
}

}  // namespace quorvan::platform
