// The recovery tool: one command per run, its report on standard output, its exit code for the
// program that started it.

#include <iostream>
#include <string>
#include <vector>

#include "quorvan_enrollment/recovery_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::quorvan_enrollment::run_recovery_tool(arguments, std::cout, std::cerr);
}
