// The updater: the service QuorvanUpdate, the update window or a maintenance mode, chosen from
// the command line; its exit code for whoever started it.

#include <iostream>
#include <string>
#include <vector>

#include "quorvan_update/updater_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::quorvan_update::updater_main(arguments, std::cerr,
                                              quorvan::quorvan_update::compiled_release_data());
}
