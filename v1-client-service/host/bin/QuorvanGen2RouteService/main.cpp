// The route service program.
#include <iostream>
#include <string>
#include <vector>

#include "route_service_entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto result = quorvan::v1_client_service::route_service_entry(arguments, std::cout);
  std::cout.flush();
  return quorvan::v1_client_service::finish_route_service_entry(result, std::cerr);
}
