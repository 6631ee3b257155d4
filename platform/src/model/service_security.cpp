#include "platform/model/service_security.hpp"

namespace quorvan::platform {

Sid builtin_administrators_sid() {
  const std::uint32_t subs[] = {32, 544};
  return make_sid(5, subs);
}
Sid builtin_users_sid() {
  const std::uint32_t subs[] = {32, 545};
  return make_sid(5, subs);
}
Sid interactive_users_sid() {
  const std::uint32_t subs[] = {4};
  return make_sid(5, subs);
}

}  // namespace quorvan::platform
