/*
 * Turns a fixed configuration into one record per game and address family, then holds route
 * replies against those records. The records come from resolve and a fitting IPv4 reply from
 * good_reply; check_family_reply runs the two through the request builder and the response
 * validator, whose steps write the bound choice and the plan back into the records. The refusal
 * cases start from the good reply and damage it, so configuration and reply have to agree: a slug,
 * exit or address changed in one needs the same change in the other.
 */
#include "selection_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "host_route_plans.hpp"
#include "testing/required.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
namespace gc = api_types::gen2_config;

// The parsed ingress is dereferenced without a test, so callers must pass a literal address with
// its port, an IPv6 address in brackets. The one exit name fills both the relay and the physical
// exit field.
gc::Target approved(std::string slug, std::string exit, std::string ingress) {
  gc::Target t;
  t.slug = std::move(slug);
  t.exit_relay_id = exit;
  t.physical_exit = exit;
  t.ingress = *at::parse_socket_address(ingress);
  return t;
}

// Four targets that resolve to three records: the two IPv4 exits of game-a share one, while game-b
// gets one record for its IPv4 exit and another for its IPv6 exit.
gc::Config config() {
  gc::Config c;
  c.targets = {approved("game-a", "exit-a", "192.0.2.10:443"),
               approved("game-a", "exit-b", "192.0.2.11:443"),
               approved("game-b", "exit-c", "192.0.2.12:443"),
               approved("game-b", "exit-6", "[2001:db8::1]:443")};
  return c;
}

// The route is fixed at "lr1"; the UDP test relies on that being different from the "route-7" its
// target asks for.
at::Gen2InitialRouteChoice choice(std::string slug, std::string exit, std::string ip) {
  return {std::move(slug), std::move(exit), "lr1", std::move(ip), 20};
}

// The good IPv4 reply for games a and b.
at::Gen2InitialRouteResponse good_reply() {
  at::Gen2InitialRouteResponse r;
  // The order is that of the IPv4 records, game-a before game-b, and the refusal cases edit by
  // these positions. The addresses repeat the configured ingresses without their port.
  r.choices = {choice("game-a", "exit-a", "192.0.2.10"), choice("game-b", "exit-c", "192.0.2.12")};
  // game-a has two candidates and a link from the first to the second, which gives the link cases
  // something to break; game-b has a single candidate and no link.
  r.plans = {{"game-a",
              {choice("game-a", "exit-a", "192.0.2.10"), choice("game-a", "exit-b", "192.0.2.11")},
              {{"exit-a", "exit-b", 5, true, 1}},
              {}},
             {"game-b", {choice("game-b", "exit-c", "192.0.2.12")}, {}, {}}};
  return r;
}

std::vector<DestinationTarget> resolve() {
  auto source = configured_selection_source(config());
  std::vector<at::V1Gen2SelectedGame> games = {{"game-a", std::nullopt, {}, {"C:\\a.exe"}},
                                               {"game-b", std::nullopt, {}, {"C:\\b.exe"}}};
  auto targets = source->resolve_selection_targets(games);
  quorvan::testing::required(targets);
  return std::move(targets).value();
}

// The result points into the caller's vector, so it holds only while that vector is alive and not
// resized. Writing through it changes the caller's records.
std::vector<DestinationTarget*> of_family(std::vector<DestinationTarget>& targets,
                                          unsigned family) {
  std::vector<DestinationTarget*> kept;
  for (auto& target : targets) {
    if (target.family == family) kept.push_back(&target);
  }
  return kept;
}

// One family's reply through the selection's checks: paired with what was asked of the family's
// exits, each choice bound and each plan validated against its target.
base::Status check_family_reply(std::vector<DestinationTarget>& targets, unsigned family,
                                const at::Gen2InitialRouteResponse& reply) {
  auto asked = of_family(targets, family);
  std::vector<OwnerPlanEntry> entries;
  std::vector<std::string> games;
  for (const auto* target : asked) {
    OwnerPlanEntry entry;
    entry.entry.game = target->slug;
    entry.family = family;
    entries.push_back(std::move(entry));
    games.push_back(target->slug);
  }
  // The addresses are taken in a second pass, when entries no longer grows; taken during the
  // first, they would dangle once push_back moved the elements.
  std::vector<const OwnerPlanEntry*> pointers;
  for (const auto& entry : entries) pointers.push_back(&entry);
  const auto requested = build_requested_games(pointers, family_exit_targets(targets, family));
  // Both steps index asked with the position they are given. That works because asked, entries and
  // games were filled in the same order, so position 1 is game-b in all three.
  const FamilyPlanSteps steps{
      [&](std::size_t at, const at::Gen2InitialRouteChoice& choice) {
        return bind_initial_route_choice(*asked[at], choice);
      },
      [&](std::size_t at, const at::Gen2DestinationPlan& plan) -> base::Status {
        auto validated = validate_destination_plans(*asked[at], plan);
        if (!validated) return base::fail(validated.error());
        asked[at]->plan = std::move(validated).value();
        return {};
      }};
  return validate_initial_plan_response(requested, games, reply, steps);
}

TEST(SelectionTargets, OneRecordPerGameAndFamily) {
  auto targets = resolve();
  // Three records from four configured targets, as exit-a and exit-b are joined in the first.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(of_family(targets, 4).size(), 2u);
  auto six = of_family(targets, 6);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0]->slug, "game-b");
  EXPECT_EQ(targets[0].eligible_exits(), (std::vector<std::string>{"exit-a", "exit-b"}));
  // A game without a configured target fails the whole resolution instead of giving an empty list.
  auto missing = configured_selection_source(config())->resolve_selection_targets(
      {{"game-z", std::nullopt, {}, {"C:\\z.exe"}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "game has no approved Gen2 target");
}

TEST(SelectionTargets, AGoodReplyBindsEveryChoiceAndPlan) {
  auto targets = resolve();
  // These pointers and the ones check_family_reply collects for itself lead to the same records,
  // so the bound choice and plan can be read here afterwards.
  auto four = of_family(targets, 4);
  auto checked = check_family_reply(targets, 4, good_reply());
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  ASSERT_TRUE(four[0]->initial_choice);
  EXPECT_EQ(four[0]->initial_choice->exit_relay_id, "exit-a");
  ASSERT_TRUE(four[1]->plan);
  EXPECT_EQ(four[1]->plan->slug, "game-b");
}

// The expected text tells which check refused the reply, so an edit must not trip an earlier check
// as well.
TEST(SelectionTargets, EachBrokenReplyIsRefusedWithItsText) {
  using Edit = std::function<void(at::Gen2InitialRouteResponse&)>;
  struct Case {
    const char* text;
    Edit edit;
  } cases[] = {
      {"initial plan incomplete", [](auto& r) { r.choices.pop_back(); }},
      {"initial plan unexpected/duplicate game or exit",
       [](auto& r) { r.choices[1] = r.choices[0]; }},
      {"initial plan unexpected/duplicate game or exit",
       [](auto& r) { r.choices[0].slug = "game-z"; }},
      {"initial plan unexpected/duplicate game or exit",
       [](auto& r) { r.choices[0].exit_relay_id = "exit-c"; }},
      {"measured endpoint differs from protected ingress",
       [](auto& r) { r.choices[0].measured_ip = "192.0.2.99"; }},
      {"measured endpoint differs from protected ingress",
       [](auto& r) { r.choices[0].measured_ip = "not-an-ip"; }},
      {"destination candidate plan incomplete", [](auto& r) { r.plans.pop_back(); }},
      {"duplicate destination plan", [](auto& r) { r.plans[1] = r.plans[0]; }},
      {"unexpected destination game", [](auto& r) { r.plans[1].slug = "game-z"; }},
      {"destination plan bounds", [](auto& r) { r.plans[1].candidates.clear(); }},
      {"destination plan bounds",
       [](auto& r) { r.plans[1].candidates.assign(17, r.plans[1].candidates[0]); }},
      {"destination plan ambiguity/direct policy",
       [](auto& r) {
         // The address is changed together with the exit: the second candidate then repeats exit-a
         // with exit-a's own ingress, and the repetition is what gets refused, not a mismatched
         // endpoint.
         r.plans[0].candidates[1].exit_relay_id = "exit-a";
         r.plans[0].candidates[1].measured_ip = "192.0.2.10";
       }},
      {"destination plan ambiguity/direct policy",
       [](auto& r) { r.plans[0].candidates[0].estimated_client_to_exit_ms = 0; }},
      {"destination plan ambiguity/direct policy",
       [](auto& r) { r.plans[0].candidates[0].logical_route_id = "direct-1"; }},
      {"destination link outside candidate set",
       [](auto& r) { r.plans[0].links[0].to_relay_id = "exit-c"; }},
      {"destination link outside candidate set",
       [](auto& r) { r.plans[0].links[0].to_relay_id = "exit-a"; }},
      {"unapproved initial physical exit",
       [](auto& r) { r.plans[1].candidates[0].exit_relay_id = "exit-a"; }},
  };
  for (const auto& c : cases) {
    // Fresh records for each case, since the steps write into them and an earlier case could leave
    // a choice or a plan behind.
    auto targets = resolve();
    auto reply = good_reply();
    c.edit(reply);
    auto result = check_family_reply(targets, 4, reply);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().message, c.text);
  }
}

TEST(SelectionTargets, AUdpTargetNeedsItsRoute) {
  auto c = config();
  // Only the first configured target, game-a on exit-a, gets a UDP profile; the choice for it must
  // then name "route-7".
  c.targets[0].udp = gc::Profile{"route-7", "exit-a", ""};
  auto source = configured_selection_source(c);
  auto targets = source->resolve_selection_targets({{"game-a", std::nullopt, {}, {"C:\\a.exe"}}});
  ASSERT_TRUE(targets.ok());
  auto result = check_initial_route_choice((*targets)[0], choice("game-a", "exit-a", "192.0.2.10"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "initial UDP route incompatible");
  auto routed = choice("game-a", "exit-a", "192.0.2.10");
  routed.logical_route_id = "route-7";
  EXPECT_TRUE(check_initial_route_choice((*targets)[0], routed).ok());
  // This choice has the wrong game and also the wrong route "lr1". The game text comes back, so
  // the game is compared before the UDP route.
  EXPECT_EQ(check_initial_route_choice((*targets)[0], choice("game-b", "exit-a", "192.0.2.10"))
                .error()
                .message,
            "initial game mismatch");
}

}  // namespace
}  // namespace quorvan::v1_client_service
