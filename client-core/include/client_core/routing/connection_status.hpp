#pragma once

// The one connection status of a frame, worked out from the first-generation connection's state
// and the route service's status, with its text and colours: the sidebar and every page show it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/status/service_status.hpp"

namespace quorvan::client_core {

enum class LibraryRowStatus : std::uint8_t {
  Ready = 0,
  Connecting = 1,
  PreparingConnection = 2,
  WaitingForGame = 3,
  TrafficReported = 4,
  CoverageUnknown = 5,
  Reconnecting = 6,
  NeedsAttention = 7,
};

// The first-generation connection; `Error` carries its detail.
enum class ConnectionPhase : std::uint8_t { Disconnected, Connecting, Connected, Reconnecting, Error };
struct ConnectionState {
  ConnectionPhase phase = ConnectionPhase::Disconnected;
  std::string error_detail;
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// 8-bit RGBA, premultiplied.
using StatusColour = std::array<std::uint8_t, 4>;
std::string_view library_row_status_text(LibraryRowStatus status);
StatusColour library_row_status_colour(LibraryRowStatus status);
// The border of the first-generation connection frame.
StatusColour library_row_status_border(LibraryRowStatus status);

LibraryRowStatus compute_library_row_status(const ConnectionState& connection,
                                            const api_types::V1ServiceStatus* status, bool busy);

}  // namespace quorvan::client_core
