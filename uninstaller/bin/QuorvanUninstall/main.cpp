// The uninstaller the Apps list starts: its exit code is the removal's, 2 for a command line it
// does not take.

#include <string>
#include <vector>

#include "uninstaller/uninstaller_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::uninstaller::uninstaller_main(arguments);
}
