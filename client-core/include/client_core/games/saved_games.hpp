#pragma once

// The saved games of automatic routing and their verified executable locations, the path test
// every stored location passes, and the tracker that spaces out repeated automatic route
// attempts of one game run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/status/watch_status.hpp"
#include "client_core/games/saved_library.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::client_core {

inline constexpr std::size_t kSavedGameLimit = 64;
inline constexpr std::size_t kVerifiedLocationLimit = 8;

// One observed process as the process-matcher rules see it.
using ProcessFacts = v1_data_plane::ScannedProcess;

// A drive ("X:\") or network ("\\") path of 4 to 1024 bytes ending in ".exe", without control
// characters and without a ".." piece.
bool is_plain_exe_path(std::string_view path);
// 1 to 128 bytes of UTF-8 text without control characters (C0, DEL or C1).
bool is_printable_publisher(std::string_view text);

// False for an invalid slug or a full list; true (unchanged) when the slug is already saved.
bool add_saved_game(AutoRoutingSettings& settings, const std::string& slug,
                    std::uint64_t now_unix);
void remove_saved_game(AutoRoutingSettings& settings, const std::string& slug);
void set_saved_game_enabled(AutoRoutingSettings& settings, const std::string& slug, bool enabled);
// Records the process's executable as a verified location of the saved game, newest last,
// replacing an earlier record of the same path and pushing out the oldest beyond the limit.
void remember_verified_location(AutoRoutingSettings& settings, const std::string& slug,
                                const ProcessFacts& facts, LocationSource source,
                                std::uint64_t now_unix);
// True when at least one location with the path (normalised) was removed.
bool forget_verified_location(AutoRoutingSettings& settings, const std::string& slug,
                              std::string_view path);
// The running game of the watch status that is this instance, as process facts.
std::optional<ProcessFacts> running_process_location(
    const std::optional<api_types::V1WatchStatus>& watch, const Instance& instance);

struct InstanceRetry {
  std::uint64_t attempts = 0;
  std::uint64_t next_attempt_ms = 0;  // on the application's monotonic clock
  friend bool operator==(const InstanceRetry&, const InstanceRetry&) = default;
};

struct InstanceOrder {
  bool operator()(const Instance& a, const Instance& b) const {
    return std::tie(a.slug, a.pid, a.created) < std::tie(b.slug, b.pid, b.created);
  }
};

struct InstanceRetryTracker {
  std::vector<Instance> direct_instances;
  std::vector<Instance> other_instances;
  std::optional<Instance> in_flight;
  std::optional<std::vector<std::string>> texts;
  std::map<Instance, InstanceRetry, InstanceOrder> retries;
};

// The wait before the next attempt after `attempts` failures.
std::uint64_t instance_retry_delay_ms(std::uint64_t attempts);
// A failed attempt of the in-flight instance of this slug moves its next attempt later; a
// success (no error) or another slug changes nothing.
void record_instance_route_failure(InstanceRetryTracker& tracker, std::string_view slug,
                                   const std::optional<std::string>& error, std::uint64_t now_ms);
std::vector<Instance> tracked_direct_instances(const InstanceRetryTracker& tracker);
void reset_instance_tracker(InstanceRetryTracker& tracker);

}  // namespace quorvan::client_core
