#pragma once

// The destination targets a selection plans for, one per selected game and address family,
// resolved against the approved configuration; and the checks a plan reply must pass before
// its choices and destination plans are bound into those targets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend_requests.hpp"
#include "api_types/gen2_config.hpp"
#include "api_types/gen2_pipe.hpp"
#include "api_types/route_plan.hpp"
#include "base/result.hpp"

namespace quorvan::v1_client_service {

struct DestinationTarget {
  std::string slug;
  unsigned family = 4;  // 4 or 6
  std::vector<std::string> relay_path;
  // The game's approved targets of this family; their exits are the game's eligible exits.
  std::vector<api_types::gen2_config::Target> approved;
  std::optional<api_types::Gen2InitialRouteChoice> initial_choice;
  std::shared_ptr<const api_types::Gen2DestinationPlan> plan;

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
};

// The source of a build without the configuration holder: every call fails with
// "approved configuration not available in this build".
std::shared_ptr<const ApprovedSelectionSource> unavailable_selection_source();

// The source over one Gen2 service configuration's targets: a game resolves to one target
// record per family its approved targets' ingress addresses use.
std::shared_ptr<const ApprovedSelectionSource> configured_selection_source(
    api_types::gen2_config::Config config);

std::vector<DestinationTarget*> retain_targets_of_family(std::vector<DestinationTarget>& targets,
                                                         unsigned family);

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

// The pairing of one family's reply with what was asked, then the binding of every choice and
// plan: "initial plan incomplete", "initial plan unexpected/duplicate game or exit", "initial
// plan game missing", "destination candidate plan incomplete", "duplicate destination plan",
// "unexpected destination game", and the binding checks above.
base::Status apply_family_route_plan(const std::vector<DestinationTarget*>& requested,
                                     api_types::Gen2InitialRouteResponse reply);

}  // namespace quorvan::v1_client_service
