#include "platform/processes/exit_codes.hpp"

#include <initializer_list>

namespace quorvan::platform {

std::uint32_t exchanged_exit_code(std::uint32_t status) {
  for (const std::uint32_t code : {kExitUserDeclined, kExitRestartRequired}) {
    if (status == (code & 0xFFu)) return code;
  }
  return status;
}

}  // namespace quorvan::platform
