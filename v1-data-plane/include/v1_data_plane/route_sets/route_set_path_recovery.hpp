#pragma once

// The bookkeeping of one relay session's path requests: which one is outstanding, when it counts
// as unanswered, the back-off after failures, and whether an offer or attachment still belongs to
// the current request. Used by its session's task only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_data_plane {

enum class PathRequestKind : std::uint8_t { standby = 1, replacement = 2, better_same_exit = 3 };

struct PathRequest {
  RouteInstant started_at;
  std::uint64_t request_id = 0;
  bool answered = false;
  PathRequestKind kind = PathRequestKind::standby;
  friend bool operator==(const PathRequest&, const PathRequest&) = default;
};

inline constexpr std::uint8_t kNoBetterPathOutcome = 0xFF;

struct PathRecovery {
  explicit PathRecovery(const DataPlanePolicy& policy = {});

  std::optional<std::string> last_failure;
  RouteDuration backoff_base;
  RouteDuration backoff_cap;
  RouteDuration replacement_backoff_base;
  RouteDuration replacement_backoff_cap;
  RouteDuration standby_hold;
  RouteDuration answer_timeout;
  RouteDuration replacement_answer_timeout;
  std::optional<PathRequest> pending;
  std::optional<RouteInstant> retry_not_before;
  struct Wanted {
    PathRequestKind kind;
    RouteInstant since;
  };
  std::optional<Wanted> wanted;
  std::uint64_t request_sequence = 0;
  std::uint64_t latest_attached_sequence = 0;
  std::uint64_t completed_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint8_t better_path_outcome = kNoBetterPathOutcome;

  std::optional<PathRequest> next_path_request(std::optional<PathRequestKind> kind,
                                               RouteInstant now);
  base::Result<PathRequestKind> accept_path_offer(std::uint64_t request_id,
                                                  std::uint64_t offer_sequence, RouteInstant now);
  base::Status complete_path_request(std::uint64_t request_id, std::uint64_t attached_sequence);
  bool fail_path_request_if_current(std::uint64_t request_id, std::string_view reason,
                                    RouteInstant now);
  void fail_path_request(std::string_view reason, RouteInstant now);
};

}  // namespace quorvan::v1_data_plane
