#pragma once

// The process's standard input as the installer engine meets it: what kind of handle it is, and
// reads from it while it is held exclusively.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "platform/io_error.hpp"

namespace quorvan::platform {

enum class StandardInputKind { pipe, disk_file, console, character_device, none, other };

// The file type of the handle standard input holds now.
StandardInputKind standard_input_kind();

// Standard input held exclusively among the threads of this process while it lives; every read
// of the holder goes through it.
class StandardInputLock {
 public:
  StandardInputLock();
  ~StandardInputLock();
  StandardInputLock(const StandardInputLock&) = delete;
  StandardInputLock& operator=(const StandardInputLock&) = delete;

  // Up to `buffer.size()` bytes; 0 only at the end of the stream.
  base::Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer);
};

}  // namespace quorvan::platform
