#pragma once

// Queries over the controller's scope and session work tables. A query returns a new list in its
// table's key order; only `take_session_work_entries` changes its table (it clears each returned
// entry's flag). Session membership is by identity of the shared session object, never by
// content.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_enrollment.hpp"

namespace quorvan::v1_client_service {

using ControllerScopeTable = std::map<std::uint64_t, RegisteredScope>;
// Scopes started for `session`.
std::vector<RegisteredScope> scopes_of_session(
    const ControllerScopeTable& scopes, const std::shared_ptr<LockedAccountSession>& session);
// The enrolled scopes bound to `session`, each with the application digest its key begins with,
// in key order (both families of one application follow each other).
std::vector<std::pair<ApplicationDigest, RegisteredScope>> scopes_of_session_with_digests(
    const std::map<EnrollmentKey, RegisteredScope>& scopes,
    const std::shared_ptr<LockedAccountSession>& session);
// Scopes started for `session` whose application digest is in `digests`, in table order.
std::vector<RegisteredScope> scopes_of_session_in_digest_set(
    const ControllerScopeTable& scopes, const std::set<std::array<std::uint8_t, 32>>& digests,
    const std::shared_ptr<LockedAccountSession>& session);
// Scopes registered under `digest` (the whole 32 bytes compared), of any session.
std::vector<RegisteredScope> scopes_with_digest(const ControllerScopeTable& scopes,
                                                const std::array<std::uint8_t, 32>& digest);
// The work items of `session`, each entry's live flag cleared with one atomic exchange so its
// task sees the stop at once.
std::vector<std::shared_ptr<const void>> take_session_work_entries(
    std::vector<SessionItem>& items, const std::shared_ptr<LockedAccountSession>& session);

}  // namespace quorvan::v1_client_service
