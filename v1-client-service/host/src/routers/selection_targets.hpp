#pragma once

// The destination targets a selection plans for, one per selected game and address family,
// resolved against the approved configuration; and the checks a plan reply must pass before
// its choices and destination plans are bound into those targets.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_types/backend/backend_requests.hpp"
#include "api_types/gen2_config.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/deadline.hpp"
#include "base/result.hpp"
#include "driver/native_records.hpp"
#include "game_binding.hpp"

namespace quorvan::v1_client_service {

struct ScopePublicationPlan;  // scope_publication_records.hpp
class ScopePort;             // scope_port.hpp

struct DestinationTarget {
  std::string slug;
  unsigned family = 4;  // 4 or 6
  std::vector<std::string> relay_path;
  // The game's approved targets of this family; their exits are the game's eligible exits.
  std::vector<api_types::gen2_config::Target> approved;
  std::optional<api_types::Gen2InitialRouteChoice> initial_choice;
  std::shared_ptr<const api_types::Gen2DestinationPlan> plan;
  // What the game's router starts from: the selected game as it came, the catalogue id, the
  // plan entry's identity text and the instant the configuration stops being usable.
  api_types::V1Gen2SelectedGame game;
  std::string game_id;
  std::string identity;
  std::chrono::steady_clock::time_point usable_until = base::kNoDeadline;
  // The game bound to the service's configuration, when the source has one.
  std::shared_ptr<const GameRouteBinding> binding;
  // The routers' form of `plan`.
  std::shared_ptr<v1_data_plane::routing::DestinationPlan> route_plan;
  // The keys the game's scopes register under, one per verified path whose file was there when
  // the selection was resolved.
  std::set<std::array<std::uint8_t, 32>> applications;

  std::vector<std::string> eligible_exits() const;
  api_types::Gen2InitialRouteGame plan_request_game() const;
};

// What the selection reads of the approved configuration. The signed configuration and the
// official catalogue that resolve selected games belong to the configuration holder.
class ApprovedSelectionSource {
 public:
  virtual ~ApprovedSelectionSource() = default;
  // Nothing, or "configuration retired/expired".
  virtual base::Status check_configuration_current() const = 0;
  // The slugs the current configuration lists.
  virtual std::vector<std::string> listed_games() const = 0;
  // Runs on the blocking pool: the targets of the games, or the resolution's refusal.
  virtual base::Result<std::vector<DestinationTarget>> resolve_selection_targets(
      const std::vector<api_types::V1Gen2SelectedGame>& games) const = 0;
  // The routers' form of a target's validated plan, its links judged fresh against
  // `now_upper_ms` (the ticket clock's upper bound, Unix milliseconds).
  virtual base::Result<std::shared_ptr<v1_data_plane::routing::DestinationPlan>> route_plan(
      const DestinationTarget& target, const api_types::Gen2DestinationPlan& plan,
      std::uint64_t now_upper_ms) const = 0;
};

// The source of a build without the configuration holder: every call fails with
// "approved configuration not available in this build".
std::shared_ptr<const ApprovedSelectionSource> unavailable_selection_source();

// The source over one Gen2 service configuration's targets: a game resolves to one target
// record per family its approved targets' ingress addresses use; its routers' plans carry the
// plan's exits and UDP paths only.
std::shared_ptr<const ApprovedSelectionSource> configured_selection_source(
    api_types::gen2_config::Config config);

// The approved configuration in force in the running service; the host services replace it at
// load and at every commit that changed it.
class ServiceConfigurationCell {
 public:
  void replace(std::shared_ptr<const v1_data_plane::ConfigurationView> view);
  std::shared_ptr<const v1_data_plane::ConfigurationView> current() const;

 private:
  // Replaced whole; read by resolutions on the blocking pool. Not a strand: a resolution reads it
  // in the middle of its blocking call, where it cannot await one.
  std::atomic<std::shared_ptr<const v1_data_plane::ConfigurationView>> view_;
};

// The source over the configuration in force: games bound to its signed catalogue, approvals
// and targets (game_binding.hpp), the plans validated against it at `clock`'s instants; before
// any configuration is in force, or once it was retired or expired, "configuration
// retired/expired".
std::shared_ptr<const ApprovedSelectionSource> service_selection_source(
    std::shared_ptr<const ServiceConfigurationCell> cell,
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
      return std::chrono::steady_clock::now();
    });

// The approved targets of the family's resolved targets, in order, each carrying the exit it is
// chosen by as its relay identifier (its own, or its physical exit when it names none).
std::vector<api_types::gen2_config::Target> family_exit_targets(
    const std::vector<DestinationTarget>& targets, unsigned family);

// A choice or candidate against the approved targets of its record: "initial game mismatch",
// "unapproved initial physical exit", "measured endpoint differs from protected ingress",
// "initial UDP route incompatible".
base::Status check_initial_route_choice(const DestinationTarget& target,
                                        const api_types::Gen2InitialRouteChoice& choice);
base::Status bind_initial_route_choice(DestinationTarget& target,
                                       const api_types::Gen2InitialRouteChoice& choice);
// "destination plan bounds", the choice checks of every candidate, "destination plan
// ambiguity/direct policy", "destination link outside candidate set".
base::Result<std::shared_ptr<const api_types::Gen2DestinationPlan>> validate_destination_plans(
    const DestinationTarget& target, api_types::Gen2DestinationPlan plan);

// The plan's exit the target's initial choice names: "target binding absent" (nothing bound or
// planned), "native default absent from plan" (no choice, or one outside the plan).
base::Result<const v1_data_plane::routing::DestinationTarget*> chosen_plan_exit(
    const DestinationTarget& target);

// The driver's record of a plan's target: its physical exit, source address and binding, its
// ingress, and the family and compartment of that ingress.
driver::NativeTarget native_target(const v1_data_plane::routing::DestinationTarget& target);

// What a bound target's scope is published with: its family, the count of its game's families,
// the authority and deadline of the approval it was bound under, the bound initial exit as the
// primary target, every target of its destination plan as the driver's target list, and a
// selection authority of its own opened by `port`, live while the plan is held. Refusals:
// "target binding absent" (nothing bound or planned), "native default absent from plan" (the
// initial exit is not a target of the plan), "target family/compartment mismatch" (a target of
// another family or compartment than the primary), "publication target count" (none, or more
// than the driver takes) and "duplicate publication target".
base::Result<std::shared_ptr<const ScopePublicationPlan>> scope_publication_plan(
    const DestinationTarget& target, std::uint64_t family_scope_count, ScopePort& port);

}  // namespace quorvan::v1_client_service
