#include "v1_client_service/controller_table_queries.hpp"

#include <algorithm>

namespace quorvan::v1_client_service {

std::vector<RegisteredScope> scopes_of_session(
    const ControllerScopeTable& scopes, const std::shared_ptr<LockedAccountSession>& session) {
  std::vector<RegisteredScope> found;
  for (const auto& [number, entry] : scopes) {
    if (entry.session == session) found.push_back(entry);
  }
  return found;
}

std::vector<std::pair<ApplicationDigest, RegisteredScope>> scopes_of_session_with_digests(
    const std::map<EnrollmentKey, RegisteredScope>& scopes,
    const std::shared_ptr<LockedAccountSession>& session) {
  std::vector<std::pair<ApplicationDigest, RegisteredScope>> found;
  for (const auto& [key, entry] : scopes) {
    if (!entry.scope || entry.session != session) continue;
    ApplicationDigest digest{};
    std::copy(key.begin(), key.begin() + digest.size(), digest.begin());
    found.emplace_back(digest, entry);
  }
  return found;
}

std::vector<RegisteredScope> scopes_of_session_in_digest_set(
    const ControllerScopeTable& scopes, const std::set<std::array<std::uint8_t, 32>>& digests,
    const std::shared_ptr<LockedAccountSession>& session) {
  std::vector<RegisteredScope> found;
  for (const auto& [number, entry] : scopes) {
    if (entry.session == session && entry.application && digests.contains(*entry.application)) {
      found.push_back(entry);
    }
  }
  return found;
}

std::vector<RegisteredScope> scopes_with_digest(const ControllerScopeTable& scopes,
                                                const std::array<std::uint8_t, 32>& digest) {
  std::vector<RegisteredScope> found;
  for (const auto& [number, entry] : scopes) {
    if (entry.application == digest) found.push_back(entry);
  }
  return found;
}

std::vector<std::shared_ptr<const void>> take_session_work_entries(
    std::vector<SessionItem>& items, const std::shared_ptr<LockedAccountSession>& session) {
  std::vector<std::shared_ptr<const void>> taken;
  for (auto& entry : items) {
    if (entry.owner != session) continue;
    entry.live->exchange(false);
    taken.push_back(entry.item);
  }
  return taken;
}

}  // namespace quorvan::v1_client_service
