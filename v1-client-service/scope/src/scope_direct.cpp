#include "v1_client_service/scope_direct.hpp"

#include <chrono>

#include "platform/utf16.hpp"

namespace quorvan::v1_client_service {

SelectionAuthority make_selection_authority() {
  auto live = std::make_shared<SelectionAuthorityFlag>(true);
  std::shared_ptr<const void> hold(nullptr, [live](const void*) { live->store(false); });
  return {std::move(live), std::move(hold)};
}

base::Status check_direct_family(const std::vector<RegisteredScope>& family,
                                 const std::shared_ptr<LockedAccountSession>& session,
                                 std::uint64_t selection_generation) {
  if (family.empty()) return base::fail("Direct family selection differs");
  auto& first = *family.front().scope;
  for (const auto& member : family) {
    // A scope without a verified selection is never under the requester's. The scopes of one
    // family each carry their own copy of the record they were verified under.
    if (!session || member.scope->account_session != session || !member.scope->selection ||
        !first.selection || !(*member.scope->selection == *first.selection)) {
      return base::fail("Direct family selection differs");
    }
  }
  if (first.selection->generation != selection_generation) {
    return base::fail("Direct account/selection mismatch");
  }
  if (!shared_deadline_pending(first) || !first.selection_authority ||
      !first.selection_authority->load()) {
    return base::fail("Direct catalogue/selection authority retired");
  }
  return {};
}

base::Status check_direct_identity(const ScopeSelectionRecord& record,
                                   const IssuedRequestBinding& now,
                                   const std::array<std::uint8_t, 32>& application) {
  if (!(record.binding == now) || record.application != application) {
    return base::fail("Direct identity changed");
  }
  return {};
}

base::Result<SelectionExecutable> take_verified_executable(Gen2Scope& scope) {
  if (!scope.verified_executable) return base::fail("Direct requires a fresh verified selection");
  return *scope.verified_executable;
}

base::Result<platform::FencedExecutable> fence_direct_application_step(
    const SelectionExecutable& verified) {
  if (!platform::utf16_from_utf8(verified.path)) return base::fail("Direct application path");
  auto fenced = platform::fence_game_executable(verified.path);
  if (!fenced) return base::fail(fenced.error().message);
  return std::move(fenced).value();
}

base::Status recheck_direct_executable(Gen2Scope& scope, const platform::FencedExecutable& fenced) {
  if (!scope.verified_executable) return base::fail("selection retired before Direct");
  const auto& verified = scope.verified_executable->identity;
  if (fenced.identity.device != verified.device || fenced.identity.inode != verified.inode ||
      platform::fence_lost_or_changed(fenced)) {
    return base::fail("Direct executable changed since verification");
  }
  return {};
}

void stop_direct_family(const std::vector<RegisteredScope>& family) {
  ScopeEndRecord record;
  record.origin = ScopeStopOrigin::direct;
  record.stopped_at = std::chrono::steady_clock::now();
  for (const auto& member : family) stop_scope_with_status(*member.scope, record);
}

}  // namespace quorvan::v1_client_service
