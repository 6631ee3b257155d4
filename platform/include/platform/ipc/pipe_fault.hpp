#pragma once

// The pipe server's one fault point: tests arm it so that the n-th accepted client, read or write
// of this process's server instances fails with a chosen Win32 error instead of running, and see
// how far a chain of steps went. Disarmed, it costs one relaxed load per step.

#include <cstdint>
#include <optional>

#include "platform/win32_error.hpp"

namespace quorvan::platform {

enum class PipeStep : std::uint8_t { accept, read, write };
inline constexpr std::size_t kPipeSteps = 3;

struct PipeFault {
  PipeStep step = PipeStep::read;
  std::uint64_t nth = 1;  // counted from 1 among steps of this kind, after arming
  std::uint32_t code = win32::kBrokenPipe;
};

// Arms the point and restarts its counts; nullopt disarms it.
void arm_pipe_fault(std::optional<PipeFault> fault);
// Steps of one kind taken since the point was armed (none are counted while disarmed).
std::uint64_t pipe_steps_taken(PipeStep step);
// Whether the armed step has been reached.
bool pipe_fault_met();

// Taken by the server's operations at each step: the error to fail it with when it is the
// armed one.
std::optional<std::uint32_t> pass_pipe_fault_point(PipeStep step);

}  // namespace quorvan::platform
