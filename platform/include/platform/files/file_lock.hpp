#pragma once

// LockFile on an open file: a byte range held by this open of the file until the handle is
// closed. Another open of the same file (in this process or another) that asks for an overlapping
// range is refused with ERROR_LOCK_VIOLATION at once; nothing waits. As LockFile, it needs only
// read access: an open only for reading holds the whole file, against every other such open.

#include <chrono>
#include <cstdint>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

namespace win32 {
inline constexpr std::uint32_t kLockViolation = 33;
}  // namespace win32

base::Result<void, std::uint32_t> lock_file_range(const FileHandle& file, std::uint64_t offset,
                                                  std::uint64_t length);

// LockFileEx that waits: the range is taken as soon as its holder lets it go (the system wakes
// the waiter; nothing polls), or ERROR_SEM_TIMEOUT once `deadline` has passed. Blocks the
// calling thread.
base::Result<void, std::uint32_t> lock_file_range_until(
    const FileHandle& file, std::uint64_t offset, std::uint64_t length,
    std::chrono::steady_clock::time_point deadline);

}  // namespace quorvan::platform
