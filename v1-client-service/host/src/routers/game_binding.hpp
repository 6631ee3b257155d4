#pragma once

// A client's selected games tied to what the signed approved configuration allows for them: the
// official catalogue entry, the approval lease and at most one relay target per address family,
// with a hand-chosen relay path. Then the backend's initial route choices and destination plans,
// checked against the same configuration before any of them is used.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/result.hpp"
#include "v1_data_plane/configuration/configuration_state.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"

namespace quorvan::v1_client_service {

using v1_data_plane::ConfigurationView;
using v1_data_plane::GameCatalogResponse;
using v1_data_plane::Target;

struct ManualRelay {
  std::vector<std::string> path;
  api_types::IpAddress entry;  // ingress of the target named by the path's first id
  friend bool operator==(const ManualRelay&, const ManualRelay&) = default;
};

struct ManualRelaySelection {
  std::optional<api_types::gen2_config::Profile> udp;
  std::optional<ManualRelay> manual;
};

struct GameRouteBinding {
  api_types::GameCatalogEntry catalogue_entry;
  v1_data_plane::GameApprovalEntry approval;
  api_types::V1Gen2SelectedGame selection;
  std::shared_ptr<const v1_data_plane::TransportClientContext> transport;
  std::string relay_server_name;
  ManualRelaySelection relay;
  api_types::SocketAddress ingress;
  v1_data_plane::routing::NativeTargetState native;
  std::array<std::uint8_t, 16> physical_exit{};
  api_types::IpAddress source;
  std::array<std::uint8_t, 32> source_binding{};
  std::uint32_t compartment = 0;
  std::shared_ptr<GameRouteBinding> partner;  // the other address family, on the game's entry
};

inline constexpr std::size_t kMostBoundGames = 64;
inline constexpr std::size_t kMostVerifiedPaths = 8;

// Drive letter, colon, backslash; lowercase ".exe" at the end; no control characters, no colon
// after the drive, no double quote, no "." or ".." segment; already in normalized form.
bool is_verified_path(std::string_view path);

base::Result<std::vector<GameRouteBinding>> bind_selected_games(
    const ConfigurationView& view, const std::vector<api_types::V1Gen2SelectedGame>& games,
    const GameCatalogResponse& official, v1_data_plane::MonotonicInstant now);

base::Result<ManualRelaySelection> resolve_manual_relay_selection(
    const std::vector<Target>& targets, const Target& target,
    const std::optional<std::string>& route_city, const std::vector<std::string>& relay_path);

// The whole selection: application scope capacity, games selected twice, dual-family pairs,
// verified paths that two games share.
base::Status check_protected_game_set(const std::vector<GameRouteBinding>& bindings);

// A choice or plan candidate against the game's approved targets, each named by its
// `exit_relay_id`: "initial game mismatch", "unapproved initial physical exit", "measured
// endpoint differs from protected ingress" (also for an address that does not parse), "initial
// UDP route incompatible"; the target it names.
base::Result<const Target*> check_initial_physical_exit(
    const std::vector<Target>& targets, std::string_view slug,
    const api_types::Gen2InitialRouteChoice& choice);

// What every destination plan of `slug` must be, whichever record binds it: "destination plan
// bounds", the choice checks of every candidate against `targets`, "destination plan
// ambiguity/direct policy", "destination link outside candidate set".
base::Status check_destination_plan(const std::vector<Target>& targets, std::string_view slug,
                                    const api_types::Gen2DestinationPlan& plan);

// A failure part way leaves the members already stored changed.
base::Status bind_initial_route_choice(const ConfigurationView& view, GameRouteBinding& binding,
                                       const api_types::Gen2InitialRouteChoice& choice);

struct GameExitRelays {
  std::vector<std::string> relay_path;
  std::string slug;
  std::vector<std::string> exit_relay_ids;
};
std::optional<GameExitRelays> collect_game_exit_relays(const std::vector<Target>& targets,
                                                       std::string_view slug,
                                                       const std::optional<std::string>& route_city,
                                                       const std::vector<std::string>& relay_path);

// `now_upper_ms`: the ticket clock's upper bound of the current time (Unix milliseconds).
base::Result<std::shared_ptr<v1_data_plane::routing::DestinationPlan>> validate_destination_plans(
    const ConfigurationView& view, const GameRouteBinding& binding,
    const api_types::Gen2DestinationPlan& plan, v1_data_plane::MonotonicInstant received_at,
    std::uint64_t now_upper_ms);

}  // namespace quorvan::v1_client_service
