// The launcher, installed as "Quorvan.exe": opens the client or the update window, or applies a
// full update; its exit code for whoever started it.

#include <iostream>
#include <string>
#include <vector>

#include "quorvan_launcher/launcher_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::quorvan_launcher::launcher_entry(arguments, std::cerr);
}
