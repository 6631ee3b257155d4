/*
 * Checks the game library: how names become search forms, monograms and hues, how a query scores
 * against a game, and how sort, filter and search pick the visible rows. The rows are built from
 * catalogue entries, and library_visible_rows returns indexes into them. It keeps its last answer
 * in a memo that goes by the query and a revision number, not by the settings themselves. The
 * later tests cover the state number of a game's card and the text, colours and choice of a row's
 * connection status.
 */
#include "client_core/games/library_games.hpp"

#include <gtest/gtest.h>

#include "client_core/routing/connection_status.hpp"

namespace quorvan::client_core {
namespace {

api_types::GameCatalogEntry entry(std::string slug, std::string name,
                                  std::vector<std::string> aliases = {}) {
  api_types::GameCatalogEntry e;
  // Taken from the slug before the slug is moved away on the next line; afterwards its content
  // would be unspecified.
  e.id = "id-" + slug;
  e.slug = std::move(slug);
  e.display_name = std::move(name);
  e.aliases = std::move(aliases);
  return e;
}

// Gives the scorer both forms it takes: the whole normalised query and its separate words.
std::optional<std::uint32_t> score(std::string_view query, const LibraryGame& row) {
  std::string normal = normalise_search_text(query);
  std::vector<std::string> words;
  // At the last word find returns npos, which min turns into the text's size, so the next start
  // lies past the end and the loop stops. For "strike cs" the gaps are 6 and 9, giving "strike"
  // and "cs". An empty text runs one round with gap equal to at and yields no word.
  for (std::size_t at = 0; at <= normal.size();) {
    std::size_t gap = std::min(normal.find(' ', at), normal.size());
    if (gap > at) words.push_back(normal.substr(at, gap - at));
    at = gap + 1;
  }
  return library_search_score(normal, words, row);
}

// A run of separators becomes one space and none is left at either end, so a text of separators
// alone becomes empty. Case folding reaches beyond ASCII, as the rows with Ü and Æ show.
TEST(LibraryGamesTest, SearchFormsFoldCaseAndSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"Counter-Strike 2", "counter strike 2"},
      {"PUBG: Battlegrounds", "pubg battlegrounds"},
      {"  --Über—Game!! ", "über game"},
      {"?!...", ""},
      {"ÆON ⅻ", "æon ⅻ"},  // a letter number is kept
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalise_search_text(text), expected) << text;
}

// Two or more words give the first character of the first two; a single word gives its own first
// two. A name without a usable character gets a question mark, so a tile is never left blank. The
// result may be longer than two characters, as the row with ß shows.
TEST(LibraryGamesTest, MonogramsAndHuesFollowTheNameAndTheSlug) {
  EXPECT_EQ(library_monogram("Counter-Strike 2"), "CS");
  EXPECT_EQ(library_monogram("Dota 2"), "D2");
  EXPECT_EQ(library_monogram("Fortnite"), "FO");
  EXPECT_EQ(library_monogram("x"), "X");
  EXPECT_EQ(library_monogram("!!"), "?");
  EXPECT_EQ(library_monogram("ßeta"), "SSE");  // upper-casing may expand a character
  // The hue follows from the slug alone, so a game keeps it when its display name changes. Even an
  // empty slug has one.
  EXPECT_EQ(library_hue("cs2"), 91);
  EXPECT_EQ(library_hue("dota2"), 323);
  EXPECT_EQ(library_hue(""), 61);
}

// The highest rung that fits wins: "c" begins both the whole name and its first word and scores
// 800, while "s" begins only the word "strike" and scores 600. Words may come in another order
// than in the name. Each word has to match somewhere: "cs go" fails although "cs" alone is an
// alias. An empty query scores 0, which is a match, unlike the absent score.
TEST(LibraryGamesTest, SearchScoresFollowTheLadder) {
  LibraryGame row = build_library_game(entry("cs2", "Counter-Strike 2", {"csgo", "cs", "--"}));
  // The alias "--" is empty once normalised and is dropped when the row is built; the others keep
  // their order.
  EXPECT_EQ(row.search_aliases, (std::vector<std::string>{"csgo", "cs"}));
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"", 0},          {"!!", 0},           {"Counter-Strike 2", 1000}, {"csgo", 900},
      {"cs", 900},      {"counter", 800},    {"c", 800},                 {"strike counter", 600},
      {"s", 600},       {"strike cs", 500},  {"cs2", 450},               {"ounter", 300},
      {"cs go", std::nullopt}, {"zzzz", std::nullopt},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(score(query, row), expected) << query;
  // A one-word name's initials are too short for the initials rule.
  LibraryGame one = build_library_game(entry("rust", "Rust"));
  // This match comes from the start of the name, so it says nothing about initials; the next query
  // shares only the first letter and finds nothing.
  EXPECT_EQ(score("ru", one), 800);
  EXPECT_EQ(score("rx", one), std::nullopt);
}

// The ellipsis counts towards the limit. "Ünïcode!" has eight characters, so with a limit of 7 six
// are kept and the ellipsis is the seventh. A limit of 0 still turns a non-empty text into the
// ellipsis, one character over, while an empty text stays empty.
TEST(LibraryGamesTest, TruncationCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_display_text("Ünïcode", 7), "Ünïcode");
  EXPECT_EQ(truncate_display_text("Ünïcode!", 7), "Ünïcod\u2026");
  EXPECT_EQ(truncate_display_text("abc", 0), "\u2026");
  EXPECT_EQ(truncate_display_text("", 0), "");
}

// Holds four games in an order that is not the order of their names, so a result left unsorted
// cannot pass by chance. The memo and the revision belong to the fixture, and each test gets fresh
// ones.
class VisibleRowsTest : public ::testing::Test {
 protected:
  VisibleRowsTest()
      : games(build_library_games({entry("b", "Beta"), entry("a2", "Alpha 2"), entry("a10", "Alpha 10"),
                                   entry("g", "Gamma", {"delta"})})) {}
  // Turns the returned indexes into slugs. The indexes refer to positions in games, so they hold
  // only while that vector stays as it is.
  std::vector<std::string> slugs(const LibraryQuery& query) {
    std::vector<std::string> out;
    for (std::size_t at : library_visible_rows(memo, games, query, settings, revision)) {
      out.push_back(games[at].slug);
    }
    return out;
  }
  std::vector<LibraryGame> games;
  ClientSettings settings;
  LibraryRowsMemo memo;
  // Tells the memo which state of the settings it answers for. A test that changes the settings
  // after a lookup has to raise it to see the change.
  std::uint64_t revision = 0;
};

TEST_F(VisibleRowsTest, OrdersFiltersAndSearchesPickTheRows) {
  using S = LibrarySort;
  using F = LibraryFilter;
  settings.favourites = {"g"};
  // "b" is listed twice and "gone" is no game of this library. Neither may add a row: the recent
  // filter yields "b" and "a10" once each.
  settings.recents = {{"b", 3}, {"gone", 2}, {"a10", 1}, {"b", 0}};
  // An entry with default values is enough for the game to count as saved.
  settings.auto_routing.games["a2"] = {};
  // Under the favourites and recent sorts the remaining games follow in name order. The recent
  // filter keeps the order of use even when the sort is by name: "b" precedes "a10" although Alpha
  // 10 sorts before Beta. Search and filter apply together, so "delta" finds Gamma through its
  // alias but nothing among the saved games. A search text of separators alone hides nothing.
  const std::pair<LibraryQuery, std::vector<std::string>> cases[] = {
      {{"", S::name, F::all}, {"a10", "a2", "b", "g"}},  // digits compare as characters
      {{"", S::favourites, F::all}, {"g", "a10", "a2", "b"}},
      {{"", S::recent, F::all}, {"b", "a10", "a2", "g"}},
      {{"", S::name, F::recent}, {"b", "a10"}},
      {{"", S::name, F::saved}, {"a2"}},
      {{"", S::name, F::favourites}, {"g"}},
      {{"alpha 2", S::favourites, F::all}, {"a2"}},
      {{"alpha", S::favourites, F::all}, {"a10", "a2"}},
      {{"delta", S::name, F::all}, {"g"}},
      {{"delta", S::name, F::saved}, {}},
      {{"  ..  ", S::name, F::all}, {"a10", "a2", "b", "g"}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(slugs(query), expected) << query.search_text << " " << static_cast<int>(query.sort)
                                      << static_cast<int>(query.filter);
  }
}

TEST_F(VisibleRowsTest, TheMemoAnswersUntilItsKeyChanges) {
  settings.favourites = {"g"};
  LibraryQuery query{"", LibrarySort::favourites, LibraryFilter::all};
  slugs(query);
  slugs(query);
  EXPECT_EQ(memo.computed, 1U);
  settings.favourites = {"b"};
  EXPECT_EQ(slugs(query).front(), "g");  // unchanged until the revision moves
  ++revision;
  EXPECT_EQ(slugs(query).front(), "b");
  query.search_text = "A";
  slugs(query);
  query.search_text = "a";
  slugs(query);
  // One computation for the first query, one for the raised revision, and one each for "A" and
  // "a". The memo compares the search text as typed, so two spellings that fold to the same form
  // still count as different keys.
  EXPECT_EQ(memo.computed, 4U);
}

// Expects the settings to overrule a code that no longer fits them. Codes 9 and 10 give 2 when
// routing is not paused, and a paused game with code 8 gives 9. A disabled game ends at 11 or 12:
// here codes 3, 8 and 11 lead to 11, and the other codes or none lead to 12.
TEST(CardStateTest, SavedGamesTakeTheirStateFromCodesAndSettings) {
  ClientSettings settings;
  std::map<std::string, std::uint8_t> codes;
  EXPECT_EQ(card_state_for_game(codes, settings, "x"), kNotSaved);
  settings.auto_routing.games["x"] = {};
  struct Case {
    bool enabled;
    bool paused;
    std::optional<std::uint8_t> code;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {true, false, std::nullopt, 0}, {true, true, std::nullopt, 9},  {false, false, std::nullopt, 12},
      {true, true, 10, 10},           {true, true, 8, 9},             {true, false, 9, 2},
      {true, false, 10, 2},           {true, false, 8, 8},            {true, false, 19, 19},
      {false, false, 3, 11},          {false, false, 8, 11},          {false, true, 11, 11},
      {false, false, 4, 12},          {false, false, 10, 12},         {false, false, 0, 12},
      {false, false, 15, 12},
  };
  for (const Case& c : cases) {
    settings.auto_routing.games["x"].enabled = c.enabled;
    settings.auto_routing.paused = c.paused;
    // The map is shared by all rows, so without this a row that has no code would see the one left
    // by the row before.
    codes.clear();
    if (c.code) codes["x"] = *c.code;
    EXPECT_EQ(card_state_for_game(codes, settings, "x"), c.expected)
        << c.enabled << c.paused << (c.code ? int(*c.code) : -1);
  }
}

TEST(ConnectionStatusTest, EachStatusHasItsTextAndColour) {
  const std::tuple<LibraryRowStatus, std::string_view, StatusColour> cases[] = {
      {LibraryRowStatus::Ready, "Ready", {149, 163, 181, 255}},
      {LibraryRowStatus::Connecting, "Connecting...", {108, 182, 255, 255}},
      {LibraryRowStatus::PreparingConnection, "Preparing connection...", {108, 182, 255, 255}},
      {LibraryRowStatus::WaitingForGame, "Waiting for game", {108, 182, 255, 255}},
      {LibraryRowStatus::TrafficReported, "Traffic reported", {116, 227, 154, 255}},
      {LibraryRowStatus::CoverageUnknown, "Coverage unknown", {255, 200, 97, 255}},
      {LibraryRowStatus::Reconnecting, "Reconnecting...", {255, 200, 97, 255}},
      {LibraryRowStatus::NeedsAttention, "Needs attention", {255, 112, 112, 255}},
  };
  for (const auto& [status, text, colour] : cases) {
    EXPECT_EQ(library_row_status_text(status), text);
    EXPECT_EQ(library_row_status_colour(status), colour) << text;
  }
  // The border for reported traffic is the text colour at half strength: 116, 227 and 154 become
  // 58, 114 and 77, with alpha 128. The border for needed attention is opaque and does not take up
  // the red of its text.
  EXPECT_EQ(library_row_status_border(LibraryRowStatus::TrafficReported), (StatusColour{58, 114, 77, 128}));
  EXPECT_EQ(library_row_status_border(LibraryRowStatus::NeedsAttention), (StatusColour{43, 53, 71, 255}));
}

// The phase decides first and the service's status refines it. Once connected, the checks rank as
// follows: a preparing stage beats a recovery in progress, recovery beats the flow count, and a
// connection without flows waits for the game.
TEST(ConnectionStatusTest, TheStatusFollowsTheConnectionAndTheRouteService) {
  using P = ConnectionPhase;
  using R = LibraryRowStatus;
  // Builds a status with one route set, holding one destination that carries all the flows and one
  // exit group for each state given.
  auto with_flows = [](std::string stage, std::uint64_t flows, std::vector<std::string> groups) {
    api_types::V1ServiceStatus s;
    s.stage = std::move(stage);
    api_types::V1RouteSetStatus set;
    api_types::V1DestinationStatus d;
    d.udp_flows = flows;
    set.destinations.push_back(d);
    for (auto& g : groups) {
      api_types::V1ExitGroupStatus group;
      group.state = g;
      set.groups.push_back(group);
    }
    s.route_set = set;
    return s;
  };
  auto routed = with_flows("traffic_routed", 2, {});
  auto idle = with_flows("traffic_routed", 0, {});
  auto lost = with_flows("traffic_routed", 2, {"lost"});
  // One ready group outweighs a lost one: this still reads as reported traffic, whereas a set
  // whose only group is lost reads as reconnecting.
  auto mixed = with_flows("traffic_routed", 2, {"lost", "ready"});
  auto recovering = routed;
  recovering.multipath.emplace();
  recovering.multipath->recovery_state = "recovering";
  // Copied from the recovering status, so it carries both signs at once; the expected result shows
  // that the stage goes first.
  auto preparing = recovering;
  preparing.stage = "preparing_routes";
  // A status without a stage or route set means waiting for the game, while no status at all means
  // that the coverage is unknown.
  api_types::V1ServiceStatus bare;
  const std::tuple<P, const api_types::V1ServiceStatus*, bool, R> cases[] = {
      {P::Disconnected, nullptr, false, R::Ready},
      {P::Disconnected, nullptr, true, R::Connecting},
      {P::Connecting, &preparing, false, R::PreparingConnection},
      {P::Connecting, &routed, false, R::Connecting},
      {P::Connected, &routed, false, R::TrafficReported},
      {P::Connected, &idle, false, R::WaitingForGame},
      {P::Connected, &lost, false, R::Reconnecting},
      {P::Connected, &mixed, false, R::TrafficReported},
      {P::Connected, &recovering, false, R::Reconnecting},
      {P::Connected, &preparing, false, R::PreparingConnection},
      {P::Connected, &bare, false, R::WaitingForGame},
      {P::Connected, nullptr, false, R::CoverageUnknown},
      {P::Reconnecting, nullptr, false, R::Reconnecting},
      {P::Error, nullptr, false, R::NeedsAttention},
  };
  for (const auto& [phase, status, busy, expected] : cases) {
    EXPECT_EQ(compute_library_row_status({phase, ""}, status, busy), expected)
        << static_cast<int>(phase) << " " << static_cast<int>(expected);
  }
}

}  // namespace
}  // namespace quorvan::client_core
