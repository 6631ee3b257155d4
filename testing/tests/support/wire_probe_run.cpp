/*
 * Runs the probe through a shell: `arguments` may therefore carry quotes and redirections, while
 * the quoted here-document delimiter keeps `input` from being expanded and ends it with a line
 * feed.
 */
#include "wire_probe_run.hpp"

#include <cstdio>

namespace quorvan::testing {

std::string run_wire_probe(const std::string& arguments, const std::string& input, int& status) {
  const std::string command = std::string(QUORVAN_WIRE_PROBE) + " " + arguments +
                              " <<'EOF_INPUT'\n" + input + "\nEOF_INPUT\n";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    // No process was started, so no wait status exists and the output stays empty.
    status = -1;
    return out;
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  status = pclose(pipe);
  return out;
}

}  // namespace quorvan::testing
