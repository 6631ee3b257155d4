#pragma once

// A game executable checked for admission: the fence it was opened under and the native
// identifier derived from it between two checks of that fence.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/processes/executable_identity.hpp"

namespace quorvan::v1_client_service {

struct VerifiedExecutable {
  std::shared_ptr<platform::FencedExecutable> fence;
  std::vector<std::uint8_t> application_id;
};

}  // namespace quorvan::v1_client_service
