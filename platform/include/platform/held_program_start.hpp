#pragma once

// CreateProcessW of a program the caller checked and holds open, started from that open file
// rather than by its name, so what runs is what was checked: started and never waited for, its
// process and thread handles closed at once, with the creation flags the caller chose. The service's job is modelled by the
// machine root's fault files: "CreateProcessW" fails every start with its code, and
// "CreateProcessW.breakaway" fails a start that asks to break away from the job, as a job that
// forbids breakaway does.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/file_handle.hpp"

namespace quorvan::platform {

namespace creation_flags {
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
}  // namespace creation_flags

struct HeldProgramStart {
  std::filesystem::path program;  // the program's path, its command line's first word
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
  std::uint32_t creation_flags = 0;
};

// Starts the program held open as `image` (opened for reading) with the inherited environment,
// standard input, output and error on the null device; the Win32 error when it cannot start.
base::Result<void, std::uint32_t> start_held_program(const FileHandle& image,
                                                     const HeldProgramStart& start);

}  // namespace quorvan::platform
