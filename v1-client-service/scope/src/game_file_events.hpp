#pragma once

// What happens to a Gen2 scope when its game's file changes or the time bound for revoking the
// file elapses: the scope notes the event, stops with a stop origin that names it and posts the
// matching scope event. Callers keep only a weak reference, so a pending file watch never keeps a
// finished scope alive.

#include <cstdint>
#include <memory>
#include <string_view>

#include "v1_client_service/stop_origin.hpp"

namespace quorvan::v1_client_service {

// The scope's side of game-file events.
class ScopeReactions {
 public:
  virtual ~ScopeReactions() = default;
  virtual void post_scope_event(std::string_view label, std::uint32_t code) = 0;
  virtual void stop_scope_with_status(const StopOrigin& stop) = 0;
  // Set by atomic exchange.
  virtual void mark_game_file_changed() = 0;
  virtual void mark_game_file_revoke_bound() = 0;
};

// true: the revoke bound has elapsed; false: the file has changed.
void on_game_file_event(const std::weak_ptr<ScopeReactions>& scope, bool revoke_bound_elapsed,
                        StopInstant now);

}  // namespace quorvan::v1_client_service
