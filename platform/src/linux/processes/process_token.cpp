#include "platform/processes/process_token.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace quorvan::platform {

std::optional<bool> process_token_elevated(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return std::nullopt;
    return effective == 0;
  }
  return std::nullopt;
}

}  // namespace quorvan::platform
