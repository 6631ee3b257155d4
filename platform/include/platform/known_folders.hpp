#pragma once

// Known folders. Every machine-wide location lives under one root directory, taken from
// QUORVAN_MACHINE_ROOT, so that tests and separate processes of one machine agree on where things
// are.

#include <filesystem>

#include "base/result.hpp"

namespace quorvan::platform {

// The machine-wide application data folder (ProgramData).
base::Result<std::filesystem::path> program_data_dir();

// The path of the running program.
base::Result<std::filesystem::path> current_program_path();

}  // namespace quorvan::platform
