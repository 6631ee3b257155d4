#include "quorvan_enrollment/enrollment/enrollment_messages.hpp"

#include <array>

namespace quorvan::quorvan_enrollment {

base::Result<std::string> enrollment_operation_path(std::string_view operation) {
  static constexpr std::array<std::string_view, 6> kOperations = {
      "installation", "begin", "finish", "status", "revoke", "retire"};
  for (auto known : kOperations) {
    if (operation == known) return "/v1/gen2/enrollment/" + std::string(operation);
  }
  return base::fail("unknown enrollment operation");
}

}  // namespace quorvan::quorvan_enrollment
