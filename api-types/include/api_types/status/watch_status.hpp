#pragma once

// The games-watch part of the development-mode service status: what is watched, which processes
// were observed, and which of them run a watched game.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::api_types {

struct V1ObservedProcess {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;

  friend bool operator==(const V1ObservedProcess&, const V1ObservedProcess&) = default;
};

struct V1RunningGame {
  std::string slug;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  std::string path;
  std::optional<std::string> publisher;
  bool publisher_checked = false;

  friend bool operator==(const V1RunningGame&, const V1RunningGame&) = default;
};

struct V1WatchStatus {
  std::uint64_t policy_revision = 0;
  bool processes_known = false;
  std::vector<std::string> observed_slugs;
  std::vector<V1ObservedProcess> observed_processes;
  std::vector<V1RunningGame> running;
  std::vector<std::string> held;
  std::optional<std::string> hold_error;

  friend bool operator==(const V1WatchStatus&, const V1WatchStatus&) = default;
};

}  // namespace quorvan::api_types
