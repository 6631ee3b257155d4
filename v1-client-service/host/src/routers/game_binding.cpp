/*
 * Binds selected games to the approved targets of a configuration, and checks the route choices
 * and destination plans that refine such a binding. Binding comes first: it matches each game's
 * paths, catalogue entry and targets, then tests the set as a whole. An initial route choice can
 * afterwards move a binding to another exit, and a destination plan is accepted only if the
 * binding's exit is among its targets. These steps share the target filter, the identity parsing
 * and the manual-path resolver, so a change to one of those helpers affects several of them.
 * Refusals are returned as errors at the first failed rule.
 */
#include "game_binding.hpp"

#include <algorithm>
#include <set>

#include "api_types/wire_rules.hpp"
#include "v1_client_service/destination_target_queries.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/route_sets/route_set_claims.hpp"
#include "v1_data_plane/routing/routing_config.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace routing = v1_data_plane::routing;
using base::fail;

constexpr std::size_t kMostPathBytes = 1024;
// Counted as paths times address families over all selected games, not as games.
constexpr std::size_t kMostApplicationScopes = 64;

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bytes below 32, DEL, and the C1 controls U+0080..U+009F (0xC2 0x80..0x9F in UTF-8).
bool has_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 32 || byte == 127) return true;
    // In UTF-8 the C1 controls take two bytes, so the byte after 0xC2 decides: 0xC2 0x85 is
    // refused, while 0xC2 0xA9, a printable sign, passes. The bound keeps a final 0xC2 from
    // reading past the end.
    if (byte == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The target is one the game's selection may use, without the one-per-family limit.
bool eligible(const Target& target, std::string_view slug,
              const std::optional<std::string>& route_city,
              const std::vector<std::string>& relay_path) {
  if (target.slug != slug) return false;
  // With a route city, a target needs an exit relay as well as a UDP route of exactly that id; one
  // without UDP cannot serve the city.
  if (route_city && !(target.exit_relay_id && target.udp && target.udp->route_id == *route_city)) {
    return false;
  }
  // Only the last relay of a manual path matters here. A target without an exit relay compares
  // unequal to any name, so it is refused too.
  if (!relay_path.empty() && target.exit_relay_id != relay_path.back()) return false;
  return true;
}

struct TargetIdentity {
  std::array<std::uint8_t, 16> physical_exit{};
  std::array<std::uint8_t, 32> source_binding{};
};

// Parses both textual identities into fixed-size bytes, so callers get either the complete pair or
// the first parse error.
base::Result<TargetIdentity> read_identities(const Target& target) {
  auto physical = v1_data_plane::parse_release_identity16(target.physical_exit);
  if (!physical) return fail(physical.error());
  auto binding = v1_data_plane::parse_release_identity32(target.source_binding);
  if (!binding) return fail(binding.error());
  return TargetIdentity{*physical, *binding};
}

}  // namespace

// Accepts only a full path on a drive letter, already in normalized form. Nothing is repaired: a
// path that would need changing is refused, which lets check_protected_game_set compare paths as
// plain text.
bool is_verified_path(std::string_view path) {
  if (path.size() > kMostPathBytes || path.size() < 3) return false;
  if (!is_drive_letter(path[0]) || path[1] != ':' || path[2] != '\\') return false;
  // The suffix test is case-sensitive, so a name ending in ".EXE" fails here.
  if (!path.ends_with(".exe") || has_control_character(path)) return false;
  // The search for a colon starts behind the drive's own, so any further one, such as that of an
  // NTFS stream name, is refused.
  if (path.find(':', 2) != std::string_view::npos || path.find('"') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 3;
  while (start <= path.size()) {
    // When no separator is left, find returns npos and min turns it into the path's length, making
    // the last segment end there. For C:\a\..\b.exe the segments start at 3 and 5, and the second,
    // "..", ends the check.
    const std::size_t end = std::min(path.find('\\', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    // After the last segment this is one past the length, which is what ends the loop.
    start = end + 1;
  }
  return v1_data_plane::normalize_windows_path(path) == path;
}

// Without a manual path the selection is just the target's own UDP profile, which may be absent.
// With one, each hop must be backed by an approved target, and the first hop's target supplies the
// address to enter at.
base::Result<ManualRelaySelection> resolve_manual_relay_selection(
    const std::vector<Target>& targets, const Target& target,
    const std::optional<std::string>& route_city, const std::vector<std::string>& relay_path) {
  ManualRelaySelection selection;
  selection.udp = target.udp;
  if (relay_path.empty()) return selection;
  // A route city and a manual path exclude each other, since both decide the route.
  if (route_city) return fail("invalid manual relay selection");
  // The path must end at this target's own exit relay; otherwise it would lead to a different exit
  // than the one being bound.
  if (!api_types::is_valid_relay_path(relay_path) || !target.exit_relay_id ||
      relay_path.back() != *target.exit_relay_id) {
    return fail("invalid manual relay selection");
  }
  const unsigned family = v1_data_plane::target_family(target);
  const Target* first = nullptr;
  for (std::size_t i = 0; i < relay_path.size(); ++i) {
    // A hop counts only if some target of the same game and address family has it as exit relay
    // and offers UDP. The first such target in list order is taken.
    auto named = std::find_if(targets.begin(), targets.end(), [&](const Target& t) {
      return t.slug == target.slug && v1_data_plane::target_family(t) == family && t.udp &&
             t.exit_relay_id == relay_path[i];
    });
    if (named == targets.end()) return fail("manual relay outside approved game targets");
    if (i == 0) first = &*named;
  }
  // Checked apart from the hops, because the last hop may have been matched by another target with
  // the same exit relay while this one has no UDP.
  if (!selection.udp) return fail("manual UDP transport unavailable");
  // For path [r1, r2] and a target leaving at r2, the entry is the ingress address of r1's target.
  // `first` is set because an empty path returned earlier and the loop's first pass assigns it.
  selection.manual = ManualRelay{relay_path, first->ingress.ip};
  return selection;
}

// Tests rules that no single game can show: total scope count, one binding per game and one game
// per executable. The sets hold views into `bindings`, which therefore has to stay unchanged
// during the check.
base::Status check_protected_game_set(const std::vector<GameRouteBinding>& bindings) {
  std::size_t scopes = 0;
  std::set<std::string_view> slugs;
  std::map<std::string_view, std::string_view> path_owner;
  for (const GameRouteBinding& game : bindings) {
    // A game with both families needs a scope per path in each: 3 paths count as 6. One such game
    // with 33 paths would reach 66 and exceed the 64 allowed.
    const std::size_t families = game.partner ? 2 : 1;
    scopes += families * game.selection.verified_paths.size();
    if (scopes > kMostApplicationScopes) return fail("selected application scope capacity");
    if (!slugs.insert(game.selection.slug).second) return fail("duplicate selected game");
    if (game.partner) {
      const GameRouteBinding& partner = *game.partner;
      // A partner is one level deep, of the other IP version and of the same catalogue entry, so a
      // pair is always one game seen over two families.
      if (partner.partner || partner.ingress.ip.v6 == game.ingress.ip.v6 ||
          !(partner.catalogue_entry == game.catalogue_entry)) {
        return fail("invalid dual-family game grouping");
      }
    }
    // Needed on its own because a game without paths adds nothing to the scope count and would
    // pass the limit above.
    if (game.selection.verified_paths.empty()) return fail("verified paths required");
    for (const std::string& path : game.selection.verified_paths) {
      auto [owner, inserted] = path_owner.emplace(path, game.selection.slug);
      // The same path listed twice by one game is tolerated; only a second game claiming it is
      // refused, as one executable cannot follow two routes.
      if (!inserted && owner->second != game.selection.slug) {
        return fail("selected paths alias one native application; independent routing refused");
      }
    }
  }
  return {};
}

// Produces one binding per selected game, in the order given, or an error and no bindings at all.
// `now` is used to refuse a configuration that is no longer current before anything is read from
// it.
base::Result<std::vector<GameRouteBinding>> bind_selected_games(
    const ConfigurationView& view, const std::vector<api_types::V1Gen2SelectedGame>& games,
    const GameCatalogResponse& official, v1_data_plane::MonotonicInstant now) {
  if (auto current = v1_data_plane::ensure_configuration_current(view, now); !current) {
    return fail(current.error());
  }
  if (!view.transport) return fail("installation identity required");
  // The caller's catalogue must equal the one inside the configuration, so the entries copied into
  // the bindings below are the configured ones.
  if (!view.configuration || !(official == view.configuration->configuration.catalogue)) {
    return fail("catalogue outside signed configuration");
  }
  if (games.size() > kMostBoundGames) return fail("selected game capacity");
  std::vector<GameRouteBinding> result;
  for (const api_types::V1Gen2SelectedGame& game : games) {
    if (game.verified_paths.empty() || game.verified_paths.size() > kMostVerifiedPaths) {
      return fail("verified local path capacity");
    }
    for (const std::string& path : game.verified_paths) {
      if (!is_verified_path(path)) return fail("normalized local drive executable required");
    }
    const api_types::GameCatalogEntry* entry = nullptr;
    // Scans the whole catalogue even after a match, because a second entry with the same slug has
    // to be noticed and refused.
    for (const api_types::GameCatalogEntry& candidate : official.games) {
      if (candidate.slug != game.slug) continue;
      if (entry) return fail("ambiguous official catalogue");
      entry = &candidate;
    }
    if (!entry) return fail("game absent from official catalogue");
    if (view.targets.empty()) return fail("game has no approved Gen2 target");
    // Holds pointers into view.targets, at most one per address family, in the order of the target
    // list.
    std::vector<const Target*> taken;
    for (const Target& target : view.targets) {
      if (!eligible(target, game.slug, game.route_city, game.relay_path)) continue;
      const unsigned family = v1_data_plane::target_family(target);
      if (std::any_of(taken.begin(), taken.end(), [family](const Target* t) {
            return v1_data_plane::target_family(*t) == family;
          })) {
        continue;  // the first target of a family wins
      }
      taken.push_back(&target);
    }
    if (taken.empty()) return fail("game has no approved Gen2 target");
    std::vector<GameRouteBinding> bound;
    for (const Target* target : taken) {
      // Being an approved target is not enough: the game also needs its own approval, which
      // travels in the binding.
      const auto approval = view.approvals.find(game.slug);
      if (approval == view.approvals.end()) return fail("game authority missing");
      if (auto name = v1_data_plane::check_tls_server_name(target->relay_name); !name) {
        return fail(name.error());
      }
      auto relay =
          resolve_manual_relay_selection(view.targets, *target, game.route_city, game.relay_path);
      if (!relay) return fail(relay.error());
      auto identities = read_identities(*target);
      if (!identities) return fail(identities.error());
      GameRouteBinding binding;
      binding.catalogue_entry = *entry;
      binding.approval = approval->second;
      binding.selection = game;
      binding.transport = view.transport;
      binding.relay_server_name = target->relay_name;
      binding.relay = std::move(*relay);
      binding.ingress = target->ingress;
      binding.physical_exit = identities->physical_exit;
      binding.source = target->source;
      binding.source_binding = identities->source_binding;
      binding.compartment = target->compartment;
      bound.push_back(std::move(binding));
    }
    // The first family taken becomes the binding itself and the second its partner. With eligible
    // targets IPv4 A, IPv4 B and IPv6 C, the game is bound to A with C as partner, and B is not
    // used.
    if (bound.size() > 1) bound[0].partner = std::make_shared<GameRouteBinding>(std::move(bound[1]));
    result.push_back(std::move(bound[0]));
  }
  // Runs once all games are bound, since duplicates and shared paths show only across the complete
  // result.
  if (auto checked = check_protected_game_set(result); !checked) return fail(checked.error());
  return result;
}

// Matches a proposed exit to an approved target and returns a pointer into `targets`, valid only
// while that vector is unchanged. Slug, exit relay, measured address and, where there is one, the
// UDP route must all agree.
base::Result<const Target*> check_initial_physical_exit(
    const std::vector<Target>& targets, std::string_view slug,
    const api_types::Gen2InitialRouteChoice& choice) {
  if (choice.slug != slug) return fail("initial game mismatch");
  auto target = std::find_if(targets.begin(), targets.end(), [&](const Target& t) {
    return t.slug == slug && t.exit_relay_id && *t.exit_relay_id == choice.exit_relay_id;
  });
  if (target == targets.end()) return fail("unapproved initial physical exit");
  // An address that does not parse is refused with the same error as one that differs from the
  // target's ingress.
  const auto measured = api_types::parse_ip_address(choice.measured_ip);
  if (!measured || target->ingress.ip != *measured) {
    return fail("measured endpoint differs from protected ingress");
  }
  // Only a target with UDP has a route id to compare; for one without, the choice's logical route
  // is not examined.
  if (target->udp && target->udp->route_id != choice.logical_route_id) {
    return fail("initial UDP route incompatible");
  }
  return &*target;
}

// Moves an existing binding to the target of the chosen exit, replacing the exit identity, source,
// ingress, server name, compartment and relay selection together. The game's selection, approval
// and transport are kept.
base::Status bind_initial_route_choice(const ConfigurationView& view, GameRouteBinding& binding,
                                       const api_types::Gen2InitialRouteChoice& choice) {
  auto found = check_initial_physical_exit(view.targets, binding.selection.slug, choice);
  if (!found) return fail(found.error());
  const Target& target = **found;
  auto physical = v1_data_plane::parse_release_identity16(target.physical_exit);
  if (!physical) return fail(physical.error());
  binding.physical_exit = *physical;
  binding.source = target.source;
  auto source_binding = v1_data_plane::parse_release_identity32(target.source_binding);
  if (!source_binding) return fail(source_binding.error());
  binding.source_binding = *source_binding;
  binding.ingress = target.ingress;
  if (auto name = v1_data_plane::check_tls_server_name(target.relay_name); !name) return fail(name.error());
  binding.relay_server_name = target.relay_name;
  binding.compartment = target.compartment;
  // Resolved again because the relay selection depends on the target. The player's city and manual
  // path still apply, so a choice whose exit is not the manual path's last relay fails here.
  auto relay = resolve_manual_relay_selection(view.targets, target, binding.selection.route_city,
                                              binding.selection.relay_path);
  if (!relay) return fail(relay.error());
  binding.relay = std::move(*relay);
  return {};
}

std::optional<GameExitRelays> collect_game_exit_relays(const std::vector<Target>& targets,
                                                       std::string_view slug,
                                                       const std::optional<std::string>& route_city,
                                                       const std::vector<std::string>& relay_path) {
  // A target offers its exit relay, qualified by its UDP route when it has one: the game's
  // targets whose exit fits the route city and the manual path's last relay.
  std::vector<RelayCandidate> candidates;
  candidates.reserve(targets.size());
  for (const Target& target : targets) {
    // Every target becomes a candidate, one without an exit relay as an entry with no relay, so
    // the matcher receives them all in target order.
    RelayCandidate& candidate = candidates.emplace_back(RelayCandidate{target.slug, {}});
    if (!target.exit_relay_id) continue;
    candidate.relay = RelayCandidate::Relay{*target.exit_relay_id, target.udp.has_value(),
                                            target.udp ? target.udp->route_id : std::string{}};
  }
  GameExitRelays relays{relay_path, std::string(slug),
                        find_matching_relay_ids(candidates, slug, route_city, relay_path)};
  // No matching exit is reported as nullopt, so a returned value always has at least one relay id.
  if (relays.exit_relay_ids.empty()) return std::nullopt;
  return relays;
}

// Checks the plan against the approved targets without building anything: sizes first, then each
// candidate, then the links, which can be judged only once the candidate set is complete.
base::Status check_destination_plan(const std::vector<Target>& targets, std::string_view slug,
                                    const api_types::Gen2DestinationPlan& plan) {
  if (plan.slug != slug || plan.candidates.empty() ||
      plan.candidates.size() > routing::kMaxDestinationTargets ||
      plan.links.size() > routing::kMaxDestinationLinks) {
    return fail("destination plan bounds");
  }
  std::set<std::string, std::less<>> candidates;
  for (const api_types::Gen2InitialRouteChoice& candidate : plan.candidates) {
    if (auto target = check_initial_physical_exit(targets, slug, candidate); !target) {
      return fail(target.error());
    }
    // An exit may appear once, must carry a non-zero estimate, and its logical route id may not
    // contain a hyphen. The insertion does double duty by recording the id for the link check
    // below.
    if (!candidates.insert(candidate.exit_relay_id).second ||
        candidate.estimated_client_to_exit_ms == 0 ||
        candidate.logical_route_id.find('-') != std::string::npos) {
      return fail("destination plan ambiguity/direct policy");
    }
  }
  for (const api_types::PhysicalRelayLink& link : plan.links) {
    // Links may only join two different candidates of this plan; a link to itself or to an exit
    // not proposed refuses the whole plan.
    if (!candidates.contains(link.from_relay_id) || !candidates.contains(link.to_relay_id) ||
        link.from_relay_id == link.to_relay_id) {
      return fail("destination link outside candidate set");
    }
  }
  return {};
}

// Turns a received plan into the routing layer's form, after checking that the configuration is
// current at the time of receipt and that the plan is for the bound game. Exits and links feed the
// route calculation; the targets carry what is needed to connect.
base::Result<std::shared_ptr<routing::DestinationPlan>> validate_destination_plans(
    const ConfigurationView& view, const GameRouteBinding& binding,
    const api_types::Gen2DestinationPlan& plan, v1_data_plane::MonotonicInstant received_at,
    std::uint64_t now_upper_ms) {
  if (auto current = v1_data_plane::ensure_configuration_current(view, received_at); !current) {
    return fail(current.error());
  }
  if (plan.slug != binding.selection.slug) return fail("destination plan bounds");
  if (auto checked = check_destination_plan(view.targets, plan.slug, plan); !checked) {
    return fail(checked.error());
  }
  routing::RoutingInputs inputs;
  std::set<std::string, std::less<>> candidates;
  for (const api_types::Gen2InitialRouteChoice& candidate : plan.candidates) {
    candidates.insert(candidate.exit_relay_id);
    inputs.exits.push_back(routing::ExitEntry{
        candidate.exit_relay_id, candidate.logical_route_id,
        static_cast<float>(candidate.estimated_client_to_exit_ms)});
  }
  for (const api_types::PhysicalRelayLink& link : plan.links) {
    // A stale link is left out and does not refuse the plan, so routing works with the fresh ones
    // that remain. The latency is dereferenced on the strength of this test.
    if (routing::link_is_fresh(link, now_upper_ms)) {
      inputs.links.push_back(routing::LinkEntry{link.from_relay_id, link.to_relay_id,
                                                static_cast<float>(*link.latency_ms)});
    }
  }
  const auto& selection = binding.selection;
  // Unlike bind_selected_games, this keeps all eligible targets and not just the first of each
  // family, so a plan has alternatives to choose between.
  std::vector<const Target*> eligible_targets;
  for (const Target& target : view.targets) {
    if (eligible(target, selection.slug, selection.route_city, selection.relay_path)) {
      eligible_targets.push_back(&target);
    }
  }
  std::set<std::string, std::less<>> path_exits;
  // The last relay of a UDP path is its exit, so these targets must survive the trimming below
  // even when they are not candidates.
  for (const api_types::Gen2UdpPath& path : plan.udp_paths) {
    if (!path.relays.empty()) path_exits.insert(path.relays.back());
  }
  std::vector<routing::DestinationTarget> targets;
  for (const Target* target : eligible_targets) {
    if (!target->exit_relay_id) return fail("destination target lacks relay mapping");
    const std::string& exit = *target->exit_relay_id;
    // Trimming starts only when there are more eligible targets than the limit. At or below it,
    // targets the plan does not mention are kept as well; above it, only those named as a
    // candidate or as the end of a UDP path.
    if (eligible_targets.size() > routing::kMaxDestinationTargets && !candidates.contains(exit) &&
        !path_exits.contains(exit)) {
      continue;
    }
    // All targets of a plan must share the binding's compartment, so moving between them never
    // leaves it; one that differs refuses the plan.
    if (target->compartment != binding.compartment) {
      return fail("destination targets cross native compartment");
    }
    auto identities = read_identities(*target);
    if (!identities) return fail(identities.error());
    if (auto name = v1_data_plane::check_tls_server_name(target->relay_name); !name) {
      return fail(name.error());
    }
    auto relay = resolve_manual_relay_selection(view.targets, *target, selection.route_city,
                                                selection.relay_path);
    if (!relay) return fail(relay.error());
    routing::DestinationTarget built;
    built.exit_relay_id = exit;
    if (relay->udp) built.udp_route_id = relay->udp->route_id;
    built.udp_profile = relay->udp;
    if (relay->manual) {
      built.manual_relay_path = relay->manual->path;
      built.manual_entry_address = relay->manual->entry;
    }
    // Set for every target as soon as the player has picked a city, whatever the target's own
    // profile says.
    built.udp_entry_suppressed = selection.route_city.has_value();
    built.ingress = target->ingress;
    built.native = binding.native;
    built.physical_exit_id = identities->physical_exit;
    built.source_address = target->source;
    built.source_binding = identities->source_binding;
    built.relay_server_name = target->relay_name;
    built.compartment = target->compartment;
    targets.push_back(std::move(built));
  }
  // The exit now in use has to be among the built targets, compared by its parsed identity. This
  // also catches the case where trimming has removed it.
  if (std::none_of(targets.begin(), targets.end(), [&](const routing::DestinationTarget& t) {
        return t.physical_exit_id == binding.physical_exit;
      })) {
    return fail("initial exit missing from native destination targets");
  }
  return routing::build_destination_plan(plan.slug, std::move(inputs), std::move(targets),
                                         received_at, plan.udp_paths);
}

}  // namespace quorvan::v1_client_service
