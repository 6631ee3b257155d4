#include "quorvan_migration/removal/removal_observation.hpp"

#include <cstdio>
#include <string>

namespace quorvan::migration {

void write_removal_observation(std::string_view label, const MigrationError& error) {
  std::string line = "Quorvan removal observation: ";
  line.append(label);
  line += ": ";
  line += error.display();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quorvan::migration
