#pragma once

#include <string>

namespace quorvan::testing {

// Runs the wire-probe program with `arguments`, `input` on its standard input; returns what it
// printed and sets `status` to its wait status.
std::string run_wire_probe(const std::string& arguments, const std::string& input, int& status);

}  // namespace quorvan::testing
