#include "game_file_events.hpp"

namespace quorvan::v1_client_service {

void on_game_file_event(const std::weak_ptr<ScopeReactions>& scope, bool revoke_bound_elapsed,
                        StopInstant now) {
  const auto live = scope.lock();
  if (!live) return;
  StopOrigin stop;
  stop.stopped_at = now;
  stop.operation = StopOperation::none;
  if (revoke_bound_elapsed) {
    live->mark_game_file_revoke_bound();
    stop.origin = StopOriginKind::game_file_revoke_bound;
    live->stop_scope_with_status(stop);
    live->post_scope_event("game_file_revoke_bound_elapsed", 0);
  } else {
    live->mark_game_file_changed();
    stop.origin = StopOriginKind::game_file_changed;
    live->stop_scope_with_status(stop);
    live->post_scope_event("game_file_changed", 0);
  }
}

}  // namespace quorvan::v1_client_service
