#pragma once

// Writes to protected files held open by their handle: append at the end, rewrite from the
// start, cut, flush, and read whole. Each write, cut and flush is a step of the file layer
// (platform/files/file_io.hpp), whose one fault point tests arm to fail a step or end the process
// there, to prove that what a sequence of steps leaves behind is always readable as the old or the
// new state.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/files/protected_files.hpp"

namespace quorvan::platform {

// Appends at the file's current end, retrying interrupted writes; a write that fails or makes no
// progress is Persistence.
base::Result<void, FileError> append_file(const ProtectedFile& file, std::string_view bytes);
// Writes from offset 0 and sets the length to the byte count; Persistence on failure. A crash
// leaves the new bytes over the start of the old ones, never an empty file.
base::Result<void, FileError> rewrite_file(const ProtectedFile& file, std::string_view bytes);
// Cuts the file to empty and then writes the bytes from offset 0; Persistence on failure. A crash
// leaves a prefix of the new bytes (possibly empty), for files whose readers tell such a prefix.
base::Result<void, FileError> replace_file(const ProtectedFile& file, std::string_view bytes);
// Cuts the file to its first `length` bytes (never longer than it is); Persistence on failure.
base::Result<void, FileError> cut_file(const ProtectedFile& file, std::uint64_t length);
// Flushes the file to disk; Persistence on failure.
base::Result<void, FileError> flush_file(const ProtectedFile& file);
// The whole file from offset 0; Evidence when it is longer than `limit`, Persistence on failure.
base::Result<std::string, FileError> read_whole_file(const ProtectedFile& file,
                                                     std::uint64_t limit);

}  // namespace quorvan::platform

namespace quorvan::platform {

// Takes the file's share lock without waiting: exclusive (no other open of the file may use it)
// or shared (readers only). A lock another open holds is ERROR_SHARING_VIOLATION (32), as the
// layer's share modes refuse a conflicting open; any other failure is the Win32 code nearest its
// cause. The lock lasts while the file is open.
base::Result<void, std::uint32_t> lock_file(const ProtectedFile& file, bool exclusive);

}  // namespace quorvan::platform
