// The installer engine: one operation a run, one JSON report on standard output, and the exit
// code that tells the setup program the class of outcome.

#include <iostream>
#include <string>
#include <vector>

#include "quorvan_enrollment/public_cli.hpp"

// The SHA-256 of the signed package's "public-install.json" this build installs, given by the
// build; a build without one acts on no installation.
#ifndef QUORVAN_PAYLOAD_MANIFEST_DIGEST
#error "the build names the expected payload manifest digest"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::quorvan_enrollment::run_public_install(arguments, QUORVAN_PAYLOAD_MANIFEST_DIGEST,
                                                         std::cout);
}
