#pragma once

// What the views show of a first-generation route status: the routing phase and one headline
// sentence for the player, derived afresh from each status the route service sends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api_types/status/service_status.hpp"

namespace quorvan::client_core {

struct RoutePhase {
  enum class Kind : std::uint8_t { Idle, Connecting, Connected, Failed };
  Kind kind = Kind::Idle;
  std::string failure;  // the text of a failed route

  static RoutePhase idle() { return {Kind::Idle, {}}; }
  static RoutePhase connecting() { return {Kind::Connecting, {}}; }
  static RoutePhase connected() { return {Kind::Connected, {}}; }
  static RoutePhase failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  friend bool operator==(const RoutePhase&, const RoutePhase&) = default;
};

struct RouteSummary {
  RoutePhase phase;
  std::optional<std::string> headline;
  std::optional<std::string> logical_route;
  friend bool operator==(const RouteSummary&, const RouteSummary&) = default;
};

// `now` is the wall clock, against which a failover counts as recent for 5 s.
RouteSummary summarize_route_status(
    api_types::V1ServiceStatus status,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvan::client_core
