/*
 * Checks how selected games are bound to approved targets, and how manual relays, initial route
 * choices and destination plans are held to the same targets. Most tests start from a View whose
 * parts agree, disturb one input and compare the refusal's text, which outcome() reduces to one
 * string. The helpers target(), choice() and hex_id() derive addresses, route ids and identities
 * from one small number, so a choice fits an IPv4 target when exit and number agree. The plan
 * tests bind a game first, because validating a plan needs the finished binding as well as the
 * view.
 */
#include "game_binding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/required.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using api_types::Gen2DestinationPlan;
using api_types::Gen2InitialRouteChoice;
using api_types::V1Gen2SelectedGame;

// A fixed point on the steady clock, so expiry checks give the same answer on every run. It lies
// 1000 hours past the clock's epoch, which leaves room to go back as well as forward.
const auto kNow = std::chrono::steady_clock::time_point{} + 1000h;
// The millisecond time against which link samples are aged, passed separately from kNow. It is a
// whole number of seconds, so the division in link() loses nothing.
constexpr std::uint64_t kNowMs = 1'800'000'000'000;

// Builds a hex string of `bytes` bytes that is zero except for its last two characters, which are
// the decimal digits of n. Decoded, n = 4 ends in byte 4, but n = 17 ends in 0x17, which is 23. n
// must stay within 0 to 99, or the first character is no longer a digit.
std::string hex_id(int n, std::size_t bytes) {
  std::string text(2 * bytes, '0');
  text[text.size() - 2] = static_cast<char>('0' + n / 10);
  text[text.size() - 1] = static_cast<char>('0' + n % 10);
  return text;
}

// A target of game "game" with exit relay `exit`, ingress 8.8.4.<n>, UDP route "r<n>".
Target target(const std::string& exit, int n, bool v6 = false) {
  Target t;
  t.slug = "game";
  t.exit_relay_id = exit;
  t.physical_exit = hex_id(n, 16);
  t.source = api_types::IpAddress::ipv4({10, 0, 0, 2});
  t.source_binding = hex_id(n, 32);
  // In the IPv6 form the number is pasted in as text and so read as hex digits; in the IPv4 form
  // it is the last byte. Both use port 443, while choice() gives its address without a port.
  t.ingress = v6 ? *api_types::parse_socket_address("[2001:4860::" + std::to_string(n) + "]:443")
                 : api_types::SocketAddress::ipv4({8, 8, 4, static_cast<std::uint8_t>(n)}, 443);
  t.relay_name = "relay.example.net";
  t.compartment = 1;
  t.udp = api_types::gen2_config::Profile{"r" + std::to_string(n), exit, ""};
  return t;
}

// A configuration view and a request catalogue that agree with each other, so that binding
// succeeds until a test breaks something. Tests change the members directly, and each needs its
// own instance because the current sequence is held behind a shared pointer.
struct View {
  ConfigurationView view;
  GameCatalogResponse catalogue;
  View() {
    api_types::GameCatalogEntry entry;
    entry.id = "g1";
    entry.slug = "game";
    catalogue = GameCatalogResponse{1, 100, {entry}};
    auto verified = std::make_shared<v1_data_plane::VerifiedConfiguration>();
    verified->configuration.catalogue = catalogue;
    view.configuration = verified;
    // The view counts as current while its own sequence equals the shared one. Tests retire it by
    // storing another number, such as 6 or 9, in current_sequence.
    view.sequence = 5;
    view.current_sequence = std::make_shared<std::atomic<std::uint64_t>>(5);
    view.expiry = kNow + 1h;
    // The transport context is opaque here: only its presence is checked.
    static const int token = 0;
    // Built from an empty owner, this pointer is non-null yet owns nothing, so no deleter ever
    // runs on the token. The token is static, which keeps the address valid, but nothing may read
    // a context through it.
    view.transport = std::shared_ptr<const v1_data_plane::TransportClientContext>(
        std::shared_ptr<const int>(), reinterpret_cast<const v1_data_plane::TransportClientContext*>(&token));
    view.approvals["game"] = v1_data_plane::GameApprovalEntry{};
    // The order matters: one IPv4 target, then two IPv6 ones. The binding test expects "b" as the
    // partner because it comes before "c".
    view.targets = {target("a", 1), target("b", 2, true), target("c", 3, true)};
  }
};

V1Gen2SelectedGame selected(std::vector<std::string> relay_path = {},
                            std::optional<std::string> city = std::nullopt) {
  return V1Gen2SelectedGame{"game", std::move(city), std::move(relay_path),
                            {"c:\\games\\game.exe"}};
}

// Reduces a result to "ok" or its error message, so a table can state success and refusal in the
// same column.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message;
}

// The rule compares bytes without normalising them: capitals in the drive or extension, dot
// segments, forward slashes, a second colon, quotes and control characters are refused. Bytes
// above ASCII are not refused as such: C3 A9 passes, while C2 85, an encoded control character,
// does not. In these literals a hex escape must be followed by a letter outside a to f, or that
// letter joins the escape.
TEST(GameBinding, VerifiedPathRule) {
  const std::pair<const char*, bool> cases[] = {
      {"c:\\games\\game.exe", true},     {"c:\\game.exe", true},
      {"C:\\games\\game.exe", false},    {"c:\\games\\game.EXE", false},
      {"c:\\games\\.\\game.exe", false}, {"c:\\games\\..\\game.exe", false},
      {"c:/games/game.exe", false},      {"c:\\ga:mes\\game.exe", false},
      {"c:\\ga\"mes\\game.exe", false},  {"c:\\ga\tmes\\game.exe", false},
      {"c:\\ga\x7fmes\\game.exe", false}, {"c:\\ga\xc2\x85mes\\game.exe", false},
      {"1:\\game.exe", false},           {"c:game.exe", false},
      {"c:\\games\\game.exe.txt", false}, {"c:\\gam\xc3\xa9s\\game.exe", true},
  };
  for (auto [path, ok] : cases) EXPECT_EQ(is_verified_path(path), ok) << path;
  // Three bytes of drive prefix, 1,017 letters and four bytes of extension make 1,024. One more
  // letter gives 1,025, which is refused, so the limit is inclusive.
  EXPECT_TRUE(is_verified_path("c:\\" + std::string(1017, 'a') + ".exe"));  // 1,024 bytes
  EXPECT_FALSE(is_verified_path("c:\\" + std::string(1018, 'a') + ".exe"));
}

TEST(GameBinding, BindsOneTargetPerFamilyWithThePartnerAttached) {
  View v;
  // With no city and no relay path the binding takes "a" for IPv4 and hangs "b" on it as the IPv6
  // partner. Three targets still yield one binding, and "c" is left out.
  auto bound = bind_selected_games(v.view, {selected()}, v.catalogue, kNow);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  ASSERT_EQ(bound->size(), 1u);
  const GameRouteBinding& game = bound->front();
  EXPECT_EQ(game.ingress, v.view.targets[0].ingress);
  ASSERT_TRUE(game.partner);
  EXPECT_EQ(game.partner->ingress, v.view.targets[1].ingress);  // the first IPv6 target
  // The identity is text in the target but bytes in the binding: 32 hex digits become 16 bytes,
  // and the final "01" lands at index 15.
  EXPECT_EQ(game.physical_exit[15], 1);
  EXPECT_EQ(game.relay.udp->route_id, "r1");
  EXPECT_FALSE(game.relay.manual);

  // A one-id path naming the target's own exit: a manual relay entering at its own ingress.
  auto manual = bind_selected_games(v.view, {selected({"a"})}, v.catalogue, kNow);
  ASSERT_TRUE(manual.ok()) << manual.error().message;
  EXPECT_EQ(manual->front().relay.manual, (ManualRelay{{"a"}, v.view.targets[0].ingress.ip}));
  // The same view gave a partner above; once a manual path fixes the exit, no target of the other
  // family is attached.
  EXPECT_FALSE(manual->front().partner);
}

// Each row breaks an otherwise bindable request. Some rows also pin the order of checks: 65 copies
// of one selection must report the capacity, not the duplicate, so the count is tested first. In
// the row that crosses families, "b" has an IPv6 ingress and "a" an IPv4 one, although both are
// approved by name.
TEST(GameBinding, RefusesInTheOrderOfItsSteps) {
  using Mutation = std::function<void(View&, std::vector<V1Gen2SelectedGame>&)>;
  const struct {
    const char* name;
    Mutation mutate;
    const char* expected;
  } cases[] = {
      {"retired", [](View& v, auto&) { v.view.current_sequence->store(6); },
       "configuration retired/expired"},
      {"expired", [](View& v, auto&) { v.view.expiry = kNow; }, "configuration retired/expired"},
      {"no identity", [](View& v, auto&) { v.view.transport.reset(); },
       "installation identity required"},
      {"other catalogue", [](View& v, auto&) { v.catalogue.version = 2; },
       "catalogue outside signed configuration"},
      {"65 games", [](View&, auto& g) { g.assign(65, selected()); }, "selected game capacity"},
      {"no paths", [](View&, auto& g) { g[0].verified_paths.clear(); },
       "verified local path capacity"},
      {"nine paths", [](View&, auto& g) { g[0].verified_paths.assign(9, "c:\\game.exe"); },
       "verified local path capacity"},
      {"bad path", [](View&, auto& g) { g[0].verified_paths = {"c:\\game.EXE"}; },
       "normalized local drive executable required"},
      {"unknown game", [](View&, auto& g) { g[0].slug = "other"; },
       "game absent from official catalogue"},
      {"ambiguous",
       [](View& v, auto&) {
         // The duplicate entry has to go into both catalogues. Added to the request alone, it
         // would be refused earlier as a catalogue outside the signed configuration.
         v.catalogue.games.push_back(v.catalogue.games[0]);
         // The cast removes a const that belongs only to the access path: View created the
         // configuration as a non-const object, so writing to it is defined behaviour.
         const_cast<GameCatalogResponse&>(v.view.configuration->configuration.catalogue) =
             v.catalogue;
       },
       "ambiguous official catalogue"},
      {"no targets", [](View& v, auto&) { v.view.targets.clear(); },
       "game has no approved Gen2 target"},
      {"unknown city", [](View&, auto& g) { g[0].route_city = "r9"; },
       "game has no approved Gen2 target"},
      {"no authority", [](View& v, auto&) { v.view.approvals.clear(); }, "game authority missing"},
      {"bad relay name", [](View& v, auto&) { v.view.targets[0].relay_name = "bad_name"; },
       "invalid TLS server name"},
      {"path crossing families", [](View&, auto& g) { g[0].relay_path = {"b", "a"}; },
       "manual relay outside approved game targets"},
      {"path with city", [](View&, auto& g) {
         // The path "a" binds by itself in the test above. It is the city beside it that makes the
         // selection invalid, even though "r1" is that target's own route.
         g[0].relay_path = {"a"};
         g[0].route_city = "r1";
       },
       "invalid manual relay selection"},
      {"bad relay path", [](View&, auto& g) { g[0].relay_path = {"x", "x", "a"}; },
       "invalid manual relay selection"},
      {"no UDP", [](View& v, auto& g) {
         // The exit id "a" is still in the list, but without a UDP profile the target no longer
         // counts as approved for a manual path.
         v.view.targets[0].udp.reset();
         g[0].relay_path = {"a"};
       },
       "manual relay outside approved game targets"},
      {"twice", [](View&, auto& g) { g.push_back(g[0]); }, "duplicate selected game"},
  };
  for (const auto& c : cases) {
    // A fresh view for each row keeps a mutation, such as a raised sequence or a cleared list,
    // from reaching the next one.
    View v;
    std::vector<V1Gen2SelectedGame> games{selected()};
    c.mutate(v, games);
    EXPECT_EQ(outcome(bind_selected_games(v.view, games, v.catalogue, kNow)), c.expected)
        << c.name;
  }
}

TEST(GameBinding, ManualRelaysNeedTheTargetsOwnUdpTransport) {
  View v;
  v.view.targets.push_back(target("d", 4));
  v.view.targets[0].udp.reset();  // "a" keeps its exit id but loses UDP
  // The reference stays valid because the later addition goes into a copy of the list, not into
  // the vector it points into.
  const Target& a = v.view.targets[0];
  EXPECT_EQ(outcome(resolve_manual_relay_selection(v.view.targets, a, std::nullopt, {"d", "a"})),
            "manual relay outside approved game targets");
  Target d_only = v.view.targets[3];
  d_only.udp.reset();
  std::vector<Target> targets = v.view.targets;
  targets.push_back(target("a", 5));  // an approved UDP target named "a" for the path check
  // The path check now passes, since the added "a" has UDP. The refusal moves on to the chosen
  // target, which is still the one without a profile, and so its text changes.
  EXPECT_EQ(outcome(resolve_manual_relay_selection(targets, a, std::nullopt, {"d", "a"})),
            "manual UDP transport unavailable");
  // Two targets are named "a": index 0 without UDP and index 4 at 8.8.4.5. The first is skipped,
  // so the path from "a" to "d" enters at 8.8.4.5.
  auto resolved = resolve_manual_relay_selection(targets, targets[3], std::nullopt, {"a", "d"});
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  EXPECT_EQ(resolved->manual->entry, targets[4].ingress.ip);  // first id's first approved target
}

Gen2InitialRouteChoice choice(const std::string& exit, int n, std::uint32_t ms = 20,
                              std::string route = "") {
  return {"game", exit, route.empty() ? "r" + std::to_string(n) : route,
          "8.8.4." + std::to_string(n), ms};
}

TEST(InitialRouteChoice, MustNameAnApprovedTargetMeasuredAtItsIngress) {
  View v;
  // A copy taken before the view gains a fourth target, so the exit lists checked further down
  // still hold just "a", "b" and "c".
  const auto targets = v.view.targets;
  const struct {
    Gen2InitialRouteChoice choice;
    const char* expected;
  } cases[] = {
      {choice("a", 1), "ok"},
      {{"other", "a", "r1", "8.8.4.1", 20}, "initial game mismatch"},
      {choice("zz", 1), "unapproved initial physical exit"},
      {{"game", "a", "r1", "8.8.4", 20}, "measured endpoint differs from protected ingress"},
      {{"game", "a", "r1", "::ffff:8.8.4.1", 20}, "measured endpoint differs from protected ingress"},
      {choice("a", 1, 20, "r2"), "initial UDP route incompatible"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_initial_physical_exit(targets, "game", c.choice)), c.expected)
        << c.choice.measured_ip;
  }

  auto bound = bind_selected_games(v.view, {selected()}, v.catalogue, kNow);
  ASSERT_TRUE(bound.ok());
  GameRouteBinding binding = bound->front();
  // Added after the binding was made. The choice is looked up in the view's present targets, and
  // the binding is then rewritten in place from target 1 to target 4.
  v.view.targets.push_back(target("d", 4));
  ASSERT_TRUE(bind_initial_route_choice(v.view, binding, choice("d", 4)).ok());
  EXPECT_EQ(binding.ingress, v.view.targets[3].ingress);
  EXPECT_EQ(binding.physical_exit[15], 4);
  EXPECT_EQ(binding.relay.udp->route_id, "r4");

  EXPECT_FALSE(collect_game_exit_relays(targets, "other", std::nullopt, {}));
  auto relays = collect_game_exit_relays(targets, "game", std::nullopt, {});
  ASSERT_TRUE(relays);
  EXPECT_EQ(relays->exit_relay_ids, (std::vector<std::string>{"a", "b", "c"}));
  // A route city takes the exits whose UDP route it names; a manual path, the exit it ends at.
  std::vector<Target> without_udp = targets;
  without_udp[1].udp.reset();
  // City and path narrow together: "r1" belongs to "a", so with a path ending at "c" nothing is
  // left. Only the last id of a path counts here, so the unknown "x" does no harm, and the city is
  // compared with its case.
  const struct {
    std::optional<std::string> city;
    std::vector<std::string> path;
    std::vector<std::string> expected;
  } narrowed[] = {
      {"r2", {}, {"b"}},         {"r9", {}, {}},       {std::nullopt, {"x", "c"}, {"c"}},
      {"r1", {"x", "c"}, {}},    {"R1", {}, {}},        {std::nullopt, {"b"}, {"b"}},
  };
  for (const auto& c : narrowed) {
    auto found = collect_game_exit_relays(targets, "game", c.city, c.path);
    // A missing result is read as an empty list, so the rows expecting nothing do not tell those
    // two apart.
    EXPECT_EQ(found ? found->exit_relay_ids : std::vector<std::string>{}, c.expected)
        << c.city.value_or("no city");
  }
  // A target without a UDP route has no route city to match.
  EXPECT_FALSE(collect_game_exit_relays(without_udp, "game", std::string("r2"), {}));
  std::vector<Target> unmapped = targets;
  // Exits are collected by relay id, so targets that have none contribute nothing and the result
  // is absent.
  for (auto& t : unmapped) t.exit_relay_id.reset();
  EXPECT_FALSE(collect_game_exit_relays(unmapped, "game", std::nullopt, {}));
}

// A bound game with three IPv4 targets. The default view is replaced because its second and third
// targets are IPv6, and choice() can name only 8.8.4.x addresses. Mutations run after the binding
// exists, so they can make the view and the binding disagree.
struct PlanFixture {
  View v;
  GameRouteBinding binding;
  PlanFixture() {
    v.view.targets = {target("a", 1), target("b", 2), target("c", 3)};
    auto bound = bind_selected_games(v.view, {selected()}, v.catalogue, kNow);
    quorvan::testing::required(bound);
    binding = bound->front();
  }
  std::string validate(const Gen2DestinationPlan& plan) {
    return outcome(validate_destination_plans(v.view, binding, plan, kNow, kNowMs));
  }
};

// The sample time is stored in whole seconds. The 5 is the figure that an accepted link carries
// into the routing inputs.
api_types::PhysicalRelayLink link(std::string from, std::string to, std::uint64_t sampled_ms) {
  return {std::move(from), std::move(to), 5, true, sampled_ms / 1000};
}

TEST(DestinationPlanValidation, RefusesPlansOutsideTheApprovedTargets) {
  // The plan names "a" and "b" but not "c". Several rows spoil only "c" and still expect a
  // refusal, which shows that with this few targets the unplanned ones are checked as well.
  const Gen2DestinationPlan good{"game", {choice("a", 1), choice("b", 2)}, {}, {}};
  using Mutation = std::function<void(PlanFixture&, Gen2DestinationPlan&)>;
  const struct {
    const char* name;
    Mutation mutate;
    const char* expected;
  } cases[] = {
      {"good", [](auto&, auto&) {}, "ok"},
      {"stale view", [](PlanFixture& f, auto&) { f.v.view.current_sequence->store(9); },
       "configuration retired/expired"},
      {"other game", [](auto&, Gen2DestinationPlan& p) { p.slug = "other"; },
       "destination plan bounds"},
      {"no candidates", [](auto&, Gen2DestinationPlan& p) { p.candidates.clear(); },
       "destination plan bounds"},
      {"17 candidates", [](auto&, Gen2DestinationPlan& p) { p.candidates.assign(17, choice("a", 1)); },
       "destination plan bounds"},
      {"257 links",
       [](auto&, Gen2DestinationPlan& p) { p.links.assign(257, link("a", "b", kNowMs)); },
       "destination plan bounds"},
      {"unapproved", [](auto&, Gen2DestinationPlan& p) { p.candidates[1] = choice("zz", 2); },
       "unapproved initial physical exit"},
      {"repeated", [](auto&, Gen2DestinationPlan& p) { p.candidates[1] = choice("a", 1); },
       "destination plan ambiguity/direct policy"},
      {"zero estimate", [](auto&, Gen2DestinationPlan& p) { p.candidates[1] = choice("b", 2, 0); },
       "destination plan ambiguity/direct policy"},
      {"hyphen",
       [](PlanFixture& f, Gen2DestinationPlan& p) {
         // The target and the choice change together. If only the choice had the hyphen, it would
         // fail earlier as an incompatible route and never reach this check.
         f.v.view.targets[1].udp->route_id = "r-2";
         p.candidates[1] = choice("b", 2, 20, "r-2");
       },
       "destination plan ambiguity/direct policy"},
      {"self link", [](auto&, Gen2DestinationPlan& p) { p.links = {link("a", "a", kNowMs)}; },
       "destination link outside candidate set"},
      {"link outside", [](auto&, Gen2DestinationPlan& p) { p.links = {link("a", "c", kNowMs)}; },
       "destination link outside candidate set"},
      {"unmapped target", [](PlanFixture& f, auto&) { f.v.view.targets[2].exit_relay_id.reset(); },
       "destination target lacks relay mapping"},
      {"other compartment", [](PlanFixture& f, auto&) { f.v.view.targets[2].compartment = 2; },
       "destination targets cross native compartment"},
      {"bad identity",
       [](PlanFixture& f, auto&) { f.v.view.targets[2].source_binding = std::string(64, '0'); },
       "canonical nonzero release identity required"},
      {"initial exit gone",
       [](PlanFixture& f, auto&) { f.binding.physical_exit[15] = 9; },
       "initial exit missing from native destination targets"},
      {"same physical exit",
       [](PlanFixture& f, auto&) { f.v.view.targets[2].physical_exit = hex_id(2, 16); },
       "ambiguous destination target"},
  };
  for (const auto& c : cases) {
    PlanFixture f;
    Gen2DestinationPlan plan = good;
    c.mutate(f, plan);
    EXPECT_EQ(f.validate(plan), c.expected) << c.name;
  }
}

TEST(DestinationPlanValidation, UsesOnlyFreshHealthyLinks) {
  PlanFixture f;
  // The three links probe the limits of freshness: 45 seconds old is accepted, 46 seconds is too
  // old, and one second in the future is not accepted either.
  Gen2DestinationPlan plan{"game",
                           {choice("a", 1), choice("b", 2), choice("c", 3)},
                           {link("a", "b", kNowMs - 45'000), link("b", "c", kNowMs - 46'000),
                            link("a", "c", kNowMs + 1000)},
                           {}};
  auto built = validate_destination_plans(f.v.view, f.binding, plan, kNow, kNowMs);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const auto& inputs = (*built)->inputs.tcp_inputs;
  // Links that fail the test are left out without refusing the plan: only "a" to "b" remains,
  // while all three exits stay available.
  EXPECT_EQ(inputs.links, (std::vector<v1_data_plane::routing::LinkEntry>{{"a", "b", 5}}));
  EXPECT_EQ(inputs.exits.size(), 3u);
  EXPECT_EQ((*built)->targets.size(), 3u);
  EXPECT_EQ((*built)->targets.at("b").udp_route_id, "r2");
}

TEST(DestinationPlanValidation, PastSixteenEligibleTargetsOnlyPlannedExitsAreChecked) {
  for (int count : {16, 17}) {
    PlanFixture f;
    f.v.view.targets.clear();
    for (int i = 1; i <= count; ++i) f.v.view.targets.push_back(target("x" + std::to_string(i), i));
    f.v.view.targets.back().compartment = 7;  // not planned; checked only when 16 or fewer
    // The initial exit must be among the targets checked. Last byte 1 is the decoded form of
    // hex_id(1, 16), the identity of "x1".
    f.binding.physical_exit = {};
    f.binding.physical_exit[15] = 1;
    // The plan mentions "x1" and "x2" only. With 16 targets the odd compartment on the last one is
    // still found; with 17 it is passed over and the plan is accepted.
    Gen2DestinationPlan plan{"game", {choice("x1", 1)}, {}, {{{"x2"}, 10}}};
    EXPECT_EQ(f.validate(plan), count == 16 ? "destination targets cross native compartment" : "ok")
        << count;
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
