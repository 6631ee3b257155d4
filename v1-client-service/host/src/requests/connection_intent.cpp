#include "connection_intent.hpp"

namespace quorvan::v1_client_service {

bool is_short_lowercase_key(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace quorvan::v1_client_service
