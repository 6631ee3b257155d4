#pragma once

// Whether a game the update must wait for is running: the first running process, in the process
// snapshot's order, named like one of the given executables. The client compiles this in too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvan::quorvan_update {

// The running process's executable name as the snapshot gives it, for the first process whose
// name equals one of `names` with ASCII letters compared without regard to case (other letters
// exactly); none when none matches; the Win32 error code when no snapshot can be taken.
base::Result<std::optional<std::string>, std::uint32_t> find_running_process(
    const std::vector<std::string>& names);
// Whether one of them runs; a snapshot that cannot be taken counts as running.
bool any_process_running(const std::vector<std::string>& names);

}  // namespace quorvan::quorvan_update
