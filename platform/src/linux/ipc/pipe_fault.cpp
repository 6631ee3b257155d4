#include "platform/ipc/pipe_fault.hpp"

#include <array>
#include <atomic>
#include <mutex>

namespace quorvan::platform {

namespace {

std::atomic<bool> armed{false};
std::mutex fault_mutex;
std::optional<PipeFault> armed_fault;
std::array<std::uint64_t, kPipeSteps> taken{};
bool met = false;

}  // namespace

void arm_pipe_fault(std::optional<PipeFault> fault) {
  std::lock_guard lock(fault_mutex);
  armed_fault = fault;
  taken = {};
  met = false;
  armed.store(fault.has_value(), std::memory_order_relaxed);
}

std::uint64_t pipe_steps_taken(PipeStep step) {
  std::lock_guard lock(fault_mutex);
  return taken[static_cast<std::size_t>(step)];
}

bool pipe_fault_met() {
  std::lock_guard lock(fault_mutex);
  return met;
}

std::optional<std::uint32_t> pass_pipe_fault_point(PipeStep step) {
  if (!armed.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(fault_mutex);
  if (!armed_fault) return std::nullopt;
  const std::uint64_t seen = ++taken[static_cast<std::size_t>(step)];
  if (armed_fault->step != step || armed_fault->nth != seen) return std::nullopt;
  met = true;
  return armed_fault->code;
}

}  // namespace quorvan::platform
