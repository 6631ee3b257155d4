#pragma once

#include <filesystem>

namespace quorvan::client_core::test {

// One machine root for the whole test program, named in QUORVAN_MACHINE_ROOT from the first
// call on and removed when the program ends: process-wide handles (the connection intent mutex,
// the service watches) outlive any one test.
const std::filesystem::path& shared_machine_root();

}  // namespace quorvan::client_core::test
