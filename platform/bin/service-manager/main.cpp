// The service manager daemon of one machine root (QUORVAN_MACHINE_ROOT). Runs in the foreground
// until SIGTERM or SIGINT, which stop its services first.
#include <cstring>
#include <iostream>

#include "platform/model/service_manager.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::cerr << "usage: service-manager   (serves the machine root in QUORVAN_MACHINE_ROOT)\n";
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  return quorvan::platform::run_service_manager_daemon();
}
