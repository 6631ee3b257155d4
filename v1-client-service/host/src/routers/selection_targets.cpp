#include "selection_targets.hpp"

#include <algorithm>
#include <set>

#include "api_types/net_address.hpp"
#include "base/try.hpp"
#include "host_game_routers.hpp"
#include "platform/security/crypto.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;
namespace gc = api_types::gen2_config;
namespace routing = v1_data_plane::routing;

namespace {

constexpr std::string_view kConfigurationUnavailable =
    "approved configuration not available in this build";

class UnavailableSource : public ApprovedSelectionSource {
 public:
  base::Status check_configuration_current() const override {
    return base::fail(std::string(kConfigurationUnavailable));
  }
  std::vector<std::string> listed_games() const override { return {}; }
  base::Result<std::vector<DestinationTarget>> resolve_selection_targets(
      const std::vector<at::V1Gen2SelectedGame>&) const override {
    return base::fail(std::string(kConfigurationUnavailable));
  }
  base::Result<std::shared_ptr<routing::DestinationPlan>> route_plan(const DestinationTarget&,
                                                                     const at::Gen2DestinationPlan&,
                                                                     std::uint64_t) const override {
    return base::fail(std::string(kConfigurationUnavailable));
  }
};

std::string exit_of(const gc::Target& target) {
  return target.exit_relay_id ? *target.exit_relay_id : target.physical_exit;
}

// A configuration of this form names its physical exits by text: a release identity is read as
// one, any other name stands for the identity its digest begins with.
std::array<std::uint8_t, 16> physical_exit_id(const std::string& text) {
  if (auto parsed = v1_data_plane::parse_release_identity16(text)) return *parsed;
  const auto digest = platform::sha256(std::string_view(text));
  std::array<std::uint8_t, 16> id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

class ConfiguredSource : public ApprovedSelectionSource {
 public:
  explicit ConfiguredSource(gc::Config config) : config_(std::move(config)) {}
  base::Status check_configuration_current() const override { return {}; }
  std::vector<std::string> listed_games() const override {
    std::vector<std::string> slugs;
    for (const auto& target : config_.targets) {
      if (std::find(slugs.begin(), slugs.end(), target.slug) == slugs.end()) {
        slugs.push_back(target.slug);
      }
    }
    return slugs;
  }
  base::Result<std::vector<DestinationTarget>> resolve_selection_targets(
      const std::vector<at::V1Gen2SelectedGame>& games) const override {
    std::vector<DestinationTarget> out;
    for (const auto& game : games) {
      bool any = false;
      for (unsigned family : {4u, 6u}) {
        DestinationTarget record;
        record.slug = game.slug;
        record.family = family;
        record.relay_path = game.relay_path;
        record.game = game;
        record.game_id = game.slug;
        record.identity =
            game_plan_identity({}, game.route_city, game.relay_path, game.verified_paths, {}, 0);
        for (const auto& target : config_.targets) {
          if (target.slug == game.slug && target.ingress.ip.v6 == (family == 6)) {
            record.approved.push_back(target);
          }
        }
        if (record.approved.empty()) continue;
        any = true;
        out.push_back(std::move(record));
      }
      if (!any) return base::fail("game has no approved Gen2 target");
    }
    return out;
  }
  // The plan's exits and UDP paths over the target's approved exits; links are not weighed.
  base::Result<std::shared_ptr<routing::DestinationPlan>> route_plan(
      const DestinationTarget& target, const at::Gen2DestinationPlan& plan,
      std::uint64_t) const override {
    std::vector<routing::DestinationTarget> exits;
    for (const auto& approved : target.approved) {
      routing::DestinationTarget exit;
      exit.exit_relay_id = exit_of(approved);
      if (approved.udp) exit.udp_route_id = approved.udp->route_id;
      exit.udp_profile = approved.udp;
      exit.ingress = approved.ingress;
      exit.physical_exit_id = physical_exit_id(approved.physical_exit);
      exit.source_address = approved.source;
      exit.relay_server_name = approved.relay_name;
      exit.compartment = approved.compartment;
      exits.push_back(std::move(exit));
    }
    routing::RoutingInputs inputs;
    for (const auto& candidate : plan.candidates) {
      inputs.exits.push_back(
          routing::ExitEntry{candidate.exit_relay_id, candidate.logical_route_id,
                             static_cast<float>(candidate.estimated_client_to_exit_ms)});
    }
    return routing::build_destination_plan(plan.slug, std::move(inputs), std::move(exits),
                                           std::chrono::steady_clock::now(), plan.udp_paths);
  }

 private:
  gc::Config config_;
};

class ServiceSource : public ApprovedSelectionSource {
 public:
  ServiceSource(std::shared_ptr<const ServiceConfigurationCell> cell,
                std::function<std::chrono::steady_clock::time_point()> clock)
      : cell_(std::move(cell)), clock_(std::move(clock)) {}

  base::Status check_configuration_current() const override {
    auto view = cell_->current();
    if (!view) return base::fail(std::string(kRetired));
    return v1_data_plane::ensure_configuration_current(*view, clock_());
  }
  std::vector<std::string> listed_games() const override {
    std::vector<std::string> slugs;
    auto view = cell_->current();
    if (!view || !view->configuration) return slugs;
    for (const auto& game : view->configuration->configuration.catalogue.games) {
      slugs.push_back(game.slug);
    }
    return slugs;
  }
  base::Result<std::vector<DestinationTarget>> resolve_selection_targets(
      const std::vector<at::V1Gen2SelectedGame>& games) const override {
    auto view = cell_->current();
    if (!view) return base::fail(std::string(kRetired));
    // The official catalogue is the one the configuration signs.
    static const GameCatalogResponse kNoCatalogue;
    const auto& official =
        view->configuration ? view->configuration->configuration.catalogue : kNoCatalogue;
    auto bound = bind_selected_games(*view, games, official, clock_());
    QUORVAN_TRY(bound);
    std::vector<DestinationTarget> out;
    for (auto& game : *bound) {
      auto partner = std::move(game.partner);
      out.push_back(target_of(*view, std::move(game)));
      if (partner) out.push_back(target_of(*view, std::move(*partner)));
    }
    return out;
  }
  // The binding follows the bound choice to its exit before the plan is checked against it.
  base::Result<std::shared_ptr<routing::DestinationPlan>> route_plan(
      const DestinationTarget& target, const at::Gen2DestinationPlan& plan,
      std::uint64_t now_upper_ms) const override {
    auto view = cell_->current();
    if (!view || !target.binding) return base::fail(std::string(kRetired));
    // Checked on the target's own family only: a scope publishes the targets of its listener's
    // family, so a dual-family game's plan must not carry the other family's exits.
    const auto family_view =
        v1_data_plane::retain_targets_of_family(*view, static_cast<std::uint8_t>(target.family));
    GameRouteBinding binding = *target.binding;
    if (target.initial_choice) {
      if (auto bound = bind_initial_route_choice(family_view, binding, *target.initial_choice);
          !bound) {
        return base::fail(bound.error());
      }
    }
    return validate_destination_plans(family_view, binding, plan, clock_(), now_upper_ms);
  }

 private:
  static constexpr std::string_view kRetired = "configuration retired/expired";

  static DestinationTarget target_of(const v1_data_plane::ConfigurationView& view,
                                     GameRouteBinding binding) {
    const auto& game = binding.selection;
    DestinationTarget record;
    record.slug = game.slug;
    record.family = binding.ingress.ip.v6 ? 6 : 4;
    record.relay_path = game.relay_path;
    const auto family_view =
        v1_data_plane::retain_targets_of_family(view, static_cast<std::uint8_t>(record.family));
    if (auto exits = collect_game_exit_relays(family_view.targets, game.slug, game.route_city,
                                              game.relay_path)) {
      for (const auto& target : family_view.targets) {
        if (target.slug != game.slug || !target.exit_relay_id) continue;
        const auto& ids = exits->exit_relay_ids;
        if (std::find(ids.begin(), ids.end(), *target.exit_relay_id) != ids.end()) {
          record.approved.push_back(target);
        }
      }
    }
    record.game = game;
    record.game_id = binding.catalogue_entry.id;
    record.identity = game_plan_identity(
        binding.catalogue_entry.process_matchers, game.route_city, game.relay_path,
        game.verified_paths, binding.approval.authority_digest, binding.approval.issued_sequence);
    record.usable_until = view.expiry;
    record.binding = std::make_shared<const GameRouteBinding>(std::move(binding));
    return record;
  }

  std::shared_ptr<const ServiceConfigurationCell> cell_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
};

}  // namespace

void ServiceConfigurationCell::replace(
    std::shared_ptr<const v1_data_plane::ConfigurationView> view) {
  view_.store(std::move(view));
}

std::shared_ptr<const v1_data_plane::ConfigurationView> ServiceConfigurationCell::current() const {
  return view_.load();
}

std::shared_ptr<const ApprovedSelectionSource> service_selection_source(
    std::shared_ptr<const ServiceConfigurationCell> cell,
    std::function<std::chrono::steady_clock::time_point()> clock) {
  return std::make_shared<ServiceSource>(std::move(cell), std::move(clock));
}

std::vector<std::string> DestinationTarget::eligible_exits() const {
  std::vector<std::string> exits;
  for (const auto& target : approved) {
    auto exit = exit_of(target);
    if (std::find(exits.begin(), exits.end(), exit) == exits.end()) exits.push_back(exit);
  }
  return exits;
}

at::Gen2InitialRouteGame DestinationTarget::plan_request_game() const {
  return {relay_path, slug, eligible_exits()};
}

std::shared_ptr<const ApprovedSelectionSource> unavailable_selection_source() {
  return std::make_shared<UnavailableSource>();
}

std::shared_ptr<const ApprovedSelectionSource> configured_selection_source(gc::Config config) {
  return std::make_shared<ConfiguredSource>(std::move(config));
}

std::vector<gc::Target> family_exit_targets(const std::vector<DestinationTarget>& targets,
                                            unsigned family) {
  std::vector<gc::Target> exits;
  for (const auto& target : targets) {
    if (target.family != family) continue;
    for (auto approved : target.approved) {
      approved.exit_relay_id = exit_of(approved);
      exits.push_back(std::move(approved));
    }
  }
  return exits;
}

namespace {

// The record's approved targets, each named by the exit it is chosen by.
std::vector<gc::Target> named_by_exit(const DestinationTarget& target) {
  auto named = target.approved;
  for (auto& approved : named) approved.exit_relay_id = exit_of(approved);
  return named;
}

}  // namespace

base::Status check_initial_route_choice(const DestinationTarget& target,
                                        const at::Gen2InitialRouteChoice& choice) {
  auto checked = check_initial_physical_exit(named_by_exit(target), target.slug, choice);
  QUORVAN_TRY(checked);
  return {};
}

base::Status bind_initial_route_choice(DestinationTarget& target,
                                       const at::Gen2InitialRouteChoice& choice) {
  if (auto checked = check_initial_route_choice(target, choice); !checked) return checked;
  target.initial_choice = choice;
  return {};
}

base::Result<std::shared_ptr<const at::Gen2DestinationPlan>> validate_destination_plans(
    const DestinationTarget& target, at::Gen2DestinationPlan plan) {
  if (auto checked = check_destination_plan(named_by_exit(target), target.slug, plan); !checked) {
    return base::fail(checked.error());
  }
  return std::make_shared<const at::Gen2DestinationPlan>(std::move(plan));
}

driver::NativeTarget native_target(const routing::DestinationTarget& target) {
  driver::NativeTarget native;
  native.key = target.physical_exit_id;
  native.address = target.source_address.octets;
  native.binding = target.source_binding;
  native.ingress_address = target.ingress.ip.octets;
  native.ingress_port = target.ingress.port;
  native.family = target.ingress.ip.v6 ? 6 : 4;
  native.compartment = target.compartment;
  return native;
}

base::Result<const routing::DestinationTarget*> chosen_plan_exit(const DestinationTarget& target) {
  if (!target.binding || !target.route_plan) return base::fail("target binding absent");
  const auto& targets = target.route_plan->targets;
  const auto primary =
      target.initial_choice ? targets.find(target.initial_choice->exit_relay_id) : targets.end();
  if (primary == targets.end()) return base::fail("native default absent from plan");
  return &primary->second;
}

base::Result<std::shared_ptr<const ScopePublicationPlan>> scope_publication_plan(
    const DestinationTarget& target, std::uint64_t family_scope_count, ScopePort& port) {
  auto found = chosen_plan_exit(target);
  if (!found) return base::fail(std::move(found).error());
  const auto& targets = target.route_plan->targets;
  const auto& chosen = **found;
  const bool v6 = target.family == 6;
  if (chosen.ingress.ip.v6 != v6) return base::fail("target family/compartment mismatch");
  if (targets.empty() || targets.size() > driver::kMostTargets) {
    return base::fail("publication target count");
  }

  auto plan = std::make_shared<ScopePublicationPlan>();
  plan->address_family = v6 ? 1 : 0;
  plan->family_scope_count = family_scope_count;
  plan->authority = {target.binding->approval.authority_digest,
                     target.binding->approval.issued_sequence};
  plan->run_deadline = target.usable_until;
  plan->compartment = chosen.compartment;
  plan->relay_name = chosen.relay_server_name;
  plan->transport = target.binding->transport;
  plan->selection_authority = port.open_selection_authority();
  plan->approved = target.binding->approval.destinations;
  const auto primary_native = native_target(chosen);
  plan->target.target_key = primary_native.key;
  plan->target.target_address = primary_native.address;
  plan->target.target_binding = primary_native.binding;
  plan->target.ingress_address = primary_native.ingress_address;
  plan->target.ingress_port = primary_native.ingress_port;
  // The primary first, so the driver's default leads the list; then the plan's order.
  plan->targets.push_back(primary_native);
  for (const auto& [exit, planned] : targets) {  // ascending exit relay id
    if (planned.ingress.ip.v6 != v6 || planned.compartment != chosen.compartment) {
      return base::fail("target family/compartment mismatch");
    }
    if (&planned == &chosen) continue;
    auto native = native_target(planned);
    for (const auto& listed : plan->targets) {
      if (listed == native) return base::fail("duplicate publication target");
    }
    plan->targets.push_back(native);
  }
  return std::shared_ptr<const ScopePublicationPlan>(std::move(plan));
}

}  // namespace quorvan::v1_client_service
