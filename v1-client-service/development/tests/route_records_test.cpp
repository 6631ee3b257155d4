/*
 * Checks how two JSON records, the evidence store and the warm exits, are read, cleaned, ranked
 * and written. Reading is strict about shape and reports errors through a result, while decoding
 * sits above it: it takes the current time, turns unreadable text or another version into a fresh
 * store, and prunes what is stale or invalid. Writing produces one exact text that the reader
 * takes back unchanged. Times are plain second counts passed in as `now`, so no test depends on
 * the clock. The last tests change a store in memory by recording uses and check which game gets
 * evicted.
 */
#include "v1_client_service/route_records.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

// One row of a reading table, used for both record kinds. It tells only whether the text is
// accepted; what the accepted text turns into is checked by separate tests. `name` is printed on
// failure to identify the row.
struct ReadCase {
  const char* name;
  std::string input;
  bool accepted;
};

// Records may be objects or positional arrays, with optional trailing fields. The version must be
// written as a plain non-negative integer that fits 32 bits, so 2.0, 2e0 and -0 are refused
// although they equal whole numbers. Version 3 passes here because the reader leaves the choice of
// version to the decoder.
TEST(EvidenceStoreReader, AcceptsAndRefusesByTheReadingRules) {
  // A complete entry for the non-UTF-8 row, so that the 0xff byte in the key is what gets that
  // text refused. The row uses an escaped literal because a raw string would keep the backslash as
  // text.
  const std::string entry = R"({"updated_at":5})";
  const ReadCase cases[] = {
      {"object", R"({"version":2,"prefixes":{}})", true},
      {"array", R"([2,{}])", true},
      {"no prefixes", R"({"version":2})", false},
      {"version twice", R"({"version":2,"version":2,"prefixes":{}})", false},
      {"unknown key skipped", R"({"version":2,"prefixes":{},"x":[1,{"y":{"z":[]}}]})", true},
      {"version 2.0", R"({"version":2.0,"prefixes":{}})", false},
      {"version -1", R"({"version":-1,"prefixes":{}})", false},
      {"version -0", R"({"version":-0,"prefixes":{}})", false},
      {"version 2e0", R"({"version":2e0,"prefixes":{}})", false},
      {"version past 32 bits", R"({"version":4294967296,"prefixes":{}})", false},
      {"version 3 is read", R"({"version":3,"prefixes":{}})", true},
      {"entry without updated_at", R"({"version":2,"prefixes":{"p":{"direct":null}}})", false},
      {"entry as array of three", R"([2,{"p":[null,{},7]}])", true},
      {"entry as array of two", R"([2,{"p":[null,{}]}])", false},
      {"entry as array of five", R"([2,{"p":[null,{},7,null,1]}])", false},
      {"ms as a string", R"([2,{"p":{"updated_at":1,"direct":{"ms":"1","count":1,"at":1}}}])",
       false},
      {"via null", R"([2,{"p":{"updated_at":1,"via":null}}])", false},
      {"prefixes as array", R"({"version":2,"prefixes":[]})", false},
      {"record as string", R"("store")", false},
      {"trailing text", R"({"version":2,"prefixes":{}} x)", false},
      {"trailing white space", "{\"version\":2,\"prefixes\":{}} \n\r\t", true},
      {"ends early", R"({"version":2,"prefixes":{})", false},
      {"key not UTF-8", "{\"version\":2,\"prefixes\":{\"\xff\":" + entry + "}}", false},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_evidence_store(c.input).ok(), c.accepted) << c.name;
  }
}

TEST(EvidenceStoreReader, ReadsDefaultsSamplesAndRepeatedKeys) {
  auto only_updated = read_evidence_store(R"({"version":2,"prefixes":{"p":{"updated_at":5}}})");
  ASSERT_TRUE(only_updated.ok()) << only_updated.error().message;
  // A missing `direct` and an explicit null must both give this value: no direct sample, an empty
  // `via`, and no contradiction time. Only `updated_at` has to be present.
  const PrefixEvidence expected{std::nullopt, {}, 5, std::nullopt};
  EXPECT_EQ(only_updated->prefixes.at("p"), expected);
  auto direct_null =
      read_evidence_store(R"({"version":2,"prefixes":{"p":{"direct":null,"updated_at":5}}})");
  ASSERT_TRUE(direct_null.ok());
  EXPECT_EQ(direct_null->prefixes.at("p"), expected);

  // Mixes both forms in one text: the record and sample "x" are arrays, while the entry and its
  // direct sample are objects. Array positions follow ms, count, at, response_timing, recent.
  auto samples = read_evidence_store(
      R"([2,{"p":{"updated_at":1,"location_contradicted_at":9,)"
      R"("direct":{"ms":12,"count":1,"at":7},"via":{"x":[12.5,2,8,true,[3,4.5]]}}}])");
  ASSERT_TRUE(samples.ok()) << samples.error().message;
  const PrefixEvidence& p = samples->prefixes.at("p");
  // The direct sample left out its last two fields, so they read as false and empty. The fractions
  // used, 12.5 and 4.5, are exact in a float, which is why plain equality works.
  EXPECT_EQ(p.direct, (Sample{12.0f, 1, 7, false, {}}));
  EXPECT_EQ(p.via.at("x"), (Sample{12.5f, 2, 8, true, {3.0f, 4.5f}}));
  EXPECT_EQ(p.location_contradicted_at, 9u);

  // Prefixes are map keys, so a repeated one is accepted and the last value wins. A repeated field
  // name such as "version" is refused instead.
  auto repeated = read_evidence_store(
      R"({"version":2,"prefixes":{"p":{"updated_at":1},"p":{"updated_at":2}}})");
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->prefixes.at("p").updated_at, 2u);
}

// Decoding has no error to return: a wrong version and a text that ends early both give the same
// new store, so callers cannot tell them from a first start.
TEST(EvidenceStoreReader, DecodingCleansAndKeepsOnlyVersionTwo) {
  const std::uint64_t now = 100'000;
  EXPECT_EQ(decode_route_evidence(R"({"version":3,"prefixes":{"p":{"updated_at":1,)"
                                  R"("direct":{"ms":1,"count":1,"at":99000}}}})",
                                  now),
            new_evidence_store());
  EXPECT_EQ(decode_route_evidence("[2,{}", now), new_evidence_store());
  // Kept: a valid direct sample. Cleaned: an invalid exit sample, out-of-range recent values, an
  // old contradiction. Dropped: a prefix left with nothing, a prefix key over 80 bytes.
  const std::string long_key(81, 'k');
  // The range filter on `recent` runs before the cap of eight. Dropping -1 and 1500 leaves 1 to 9,
  // and the newest eight are 2 to 9; capping first would have kept 3 to 9 and 1500, and ended with
  // seven values. The long key carries a sample as good as the kept one, so its length alone
  // decides.
  auto store = decode_route_evidence(
      R"({"version":2,"prefixes":{)"
      R"("keep":{"updated_at":1,"location_contradicted_at":1,)"
      R"("direct":{"ms":10,"count":2,"at":99990,"recent":[-1,1,2,3,4,5,6,7,8,9,1500]},)"
      R"("via":{"slow":{"ms":1500,"count":1,"at":99990},"zero":{"ms":1,"count":0,"at":99990}}},)"
      R"("empty":{"updated_at":1,"direct":{"ms":1,"count":1,"at":1}},)"
      R"(")" +
          long_key + R"(":{"updated_at":1,"direct":{"ms":1,"count":1,"at":99990}}}})",
      now);
  ASSERT_EQ(store.prefixes.size(), 1u);
  const PrefixEvidence& kept = store.prefixes.at("keep");
  ASSERT_TRUE(kept.direct.has_value());
  EXPECT_EQ(kept.direct->recent, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(kept.via.empty());
  EXPECT_FALSE(kept.location_contradicted_at.has_value());
}

// Pins the exact text, since the size budget is counted on it. Round trip and trimming are then
// checked on the same store.
TEST(EvidenceStoreWriter, WritesWhatItReadsAndStaysWithinItsBudget) {
  EvidenceStore store = new_evidence_store();
  store.prefixes["a"] = {Sample{1.5f, 1, 7, true, {2}}, {{"x", Sample{3, 2, 8, false, {}}}}, 4, 9};
  store.prefixes["b"] = {std::nullopt, {{"y", Sample{5, 1, 6, false, {}}}}, 2, std::nullopt};
  const std::string text = encode_route_evidence(store);
  // Optional parts are not treated alike: an absent `direct` is written as null, but an empty
  // `recent` and an absent contradiction time are left out. Whole floats keep a decimal point, as
  // in 3.0, and `response_timing` is written even when false.
  EXPECT_EQ(text,
            R"({"version":2,"prefixes":{"a":{"direct":{"ms":1.5,"count":1,"at":7,)"
            R"("response_timing":true,"recent":[2.0]},"via":{"x":{"ms":3.0,"count":2,"at":8,)"
            R"("response_timing":false}},"updated_at":4,"location_contradicted_at":9},)"
            R"("b":{"direct":null,"via":{"y":{"ms":5.0,"count":1,"at":6,"response_timing":false}},)"
            R"("updated_at":2}}})");
  auto again = read_evidence_store(text);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, store);

  // The budget is inclusive: a text of exactly that many bytes loses nothing.
  EXPECT_EQ(encode_route_evidence_within(store, text.size()), text);
  // One byte short: the older prefix ("b", updated at 2) goes first.
  auto within = read_evidence_store(encode_route_evidence_within(store, text.size() - 1));
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within->prefixes.size(), 1u);
  EXPECT_TRUE(within->prefixes.contains("a"));
  // With no prefix left to drop, the empty record is returned even though it is longer than 5
  // bytes. A caller with a tiny budget can therefore still get more than it asked for.
  EXPECT_EQ(encode_route_evidence_within(store, 5), R"({"version":2,"prefixes":{}})");
}

TEST(WarmExitsReader, AcceptsAndRefusesByTheReadingRules) {
  const ReadCase cases[] = {
      {"object", R"({"version":1,"games":{}})", true},
      {"array", R"([1,{}])", true},
      {"array of one", R"([1])", false},
      {"use as array", R"([1,{"g":{"x":[100,2]}}])", true},
      {"use without sessions", R"([1,{"g":{"x":{"last_used":100}}}])", false},
      {"sessions twice", R"([1,{"g":{"x":{"last_used":1,"sessions":2,"sessions":2}}}])", false},
      {"use null", R"([1,{"g":{"x":null}}])", false},
      {"games as array", R"({"version":1,"games":[]})", false},
      {"last_used -1", R"([1,{"g":{"x":{"last_used":-1,"sessions":2}}}])", false},
      {"sessions past 32 bits", R"([1,{"g":{"x":[1,4294967296]}}])", false},
      {"unknown key skipped", R"([1,{"g":{"x":{"last_used":1,"sessions":2,"y":[{}]}}}])", true},
      {"trailing text", R"([1,{}]])", false},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_warm_exits(c.input).ok(), c.accepted) << c.name;
  }
  // The object and array forms of a use must give equal stores, with `last_used` first and
  // `sessions` second.
  auto as_object =
      read_warm_exits(R"({"version":1,"games":{"g":{"x":{"last_used":100,"sessions":2}}}})");
  auto as_array = read_warm_exits(R"([1,{"g":{"x":[100,2]}}])");
  ASSERT_TRUE(as_object.ok() && as_array.ok());
  EXPECT_EQ(*as_object, *as_array);
  EXPECT_EQ(as_object->games.at("g").at("x"), (Use{100, 2}));
  // The later "g" replaces the earlier one and is not merged with it, so the game remains with no
  // exits. Removing emptied games is left to decoding.
  auto repeated = read_warm_exits(R"([1,{"g":{"x":[1,1]},"g":{}}])");
  ASSERT_TRUE(repeated.ok());
  ASSERT_TRUE(repeated->games.contains("g"));
  EXPECT_TRUE(repeated->games.at("g").empty());
}

TEST(WarmExitsReader, DecodingKeepsVersionOneAndPrunes) {
  const std::uint64_t now = 10'000'000;
  // The use is only 1000 seconds old, so it is the version that empties the store.
  EXPECT_EQ(decode_warm_exits(R"([2,{"g":{"x":[9999000,1]}}])", now), WarmExits{});
  // Stale (14 days ago exactly), far ahead (more than a day), and an emptied game go.
  auto store = decode_warm_exits(
      R"([1,{"g":{"old":[8790400,9],"ahead":[10086401,9],"soon":[10086400,1],"now":[10000000,1]},)"
      R"("gone":{"old":[1,1]}}])",
      now);
  ASSERT_EQ(store.games.size(), 1u);
  EXPECT_EQ(store.games.at("g").size(), 2u);
  EXPECT_TRUE(store.games.at("g").contains("soon"));
  EXPECT_TRUE(store.games.at("g").contains("now"));

  // Nine exits: the one with the oldest use goes; among equal uses, the fewest sessions.
  WarmExits many;
  for (int i = 0; i < 9; ++i) many.games["g"]["e" + std::to_string(i)] = {now - 10, 5};
  // Overwrites an entry from the loop, so there are still nine exits, all equally recent, and only
  // the session count can single out "e3".
  many.games["g"]["e3"] = {now - 10, 1};
  auto pruned = decode_warm_exits(encode_warm_exits(many), now);
  EXPECT_EQ(pruned.games.at("g").size(), 8u);
  EXPECT_FALSE(pruned.games.at("g").contains("e3"));

  WarmExits games;
  // All forty games tie on their newest use, so only the number kept is checked, not which ones.
  for (int i = 0; i < 40; ++i) games.games["g" + std::to_string(i)]["x"] = {now, 1};
  EXPECT_EQ(decode_warm_exits(encode_warm_exits(games), now).games.size(), 32u);
}

TEST(WarmExitsWriter, AlwaysWritesVersionOneInKeyOrder) {
  // The version held in memory is 7, yet the text must say 1, so whatever is encoded can be
  // decoded again. The exits are listed as b then a to show that the output is ordered by key.
  WarmExits store{7, {{"g", {{"b", {5, 1}}, {"a", {6, 2}}}}}};
  EXPECT_EQ(encode_warm_exits(store),
            R"({"version":1,"games":{"g":{"a":{"last_used":6,"sessions":2},)"
            R"("b":{"last_used":5,"sessions":1}}}})");
}

// Recency counts in whole days of 86400 seconds. 86399 is day 0 and 86400 is day 1, so one session
// on the later day beats nine on the earlier. 86400 and 172799 are both day 1, so there the
// sessions decide, 5 over 1. The key breaks a full tie, and swapping the arguments must give
// false, as sorting requires.
TEST(WarmExitOrder, DayThenSessionsThenKey) {
  EXPECT_TRUE(warm_exit_before("b", {86'400, 1}, "a", {86'399, 9}));
  EXPECT_FALSE(warm_exit_before("a", {86'399, 9}, "b", {86'400, 1}));
  EXPECT_TRUE(warm_exit_before("b", {86'400, 5}, "a", {172'799, 1}));
  EXPECT_TRUE(warm_exit_before("ab", {86'400, 5}, "abc", {86'400, 5}));
  EXPECT_FALSE(warm_exit_before("abc", {86'400, 5}, "ab", {86'400, 5}));

  const std::uint64_t now = 2'000'000;
  WarmExits store;
  // "stale" lies exactly on the window's edge and is left out despite its 99 sessions, so ranking
  // filters by age itself and does not rely on an earlier decode. "later" falls on the next day
  // and so leads "busy" despite having fewer sessions.
  store.games["g"] = {{"stale", {now - kWarmExitWindow, 99}},
                      {"later", {now + 86'400, 1}},
                      {"busy", {now - 10, 7}},
                      {"quiet", {now - 10, 2}}};
  EXPECT_EQ(rank_warm_exits(store, "g", now, 10),
            (std::vector<std::string>{"later", "busy", "quiet"}));
  EXPECT_EQ(rank_warm_exits(store, "g", now, 2), (std::vector<std::string>{"later", "busy"}));
  EXPECT_TRUE(rank_warm_exits(store, "other", now, 2).empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

TEST(WarmExitsRules, InvalidKeysGoAndTheStalestGameIsEvicted) {
  const std::uint64_t now = 10'000'000;
  const std::string long_slug(33, 'g');
  // Each use is ten seconds old, so keys alone decide. Upper case, a dot, a space and a length of
  // 33 are refused, while an underscore and a digit pass. "gone" has a valid name but loses its
  // only exit, and the game goes with it.
  auto store = decode_warm_exits(
      R"({"version":1,"games":{"Upper":{"x":{"last_used":9999990,"sessions":1}},)"
      R"(")" + long_slug + R"(":{"x":{"last_used":9999990,"sessions":1}},)"
      R"("ok":{"e.1":{"last_used":9999990,"sessions":1},"Big":{"last_used":9999990,"sessions":1},)"
      R"("fine_1":{"last_used":9999990,"sessions":1}},)"
      R"("gone":{"a b":{"last_used":9999990,"sessions":1}}}})",
      now);
  ASSERT_EQ(store.games.size(), 1u);
  ASSERT_TRUE(store.games.contains("ok"));
  EXPECT_EQ(store.games.at("ok").size(), 1u);
  EXPECT_TRUE(store.games.at("ok").contains("fine_1"));

  // The thirty-third game evicts the game whose newest use is oldest, whatever its name.
  WarmExits many;
  for (int i = 0; i < 32; ++i) many.games["g" + std::to_string(i)]["x"] = {now - 100 + i, 1};
  // Gives "g5" the oldest single use of all, while its newest stays at now - 95. Eviction compares
  // newest uses, so "g0" at now - 100 goes; comparing oldest uses would wrongly remove "g5".
  many.games["g5"]["y"] = {now - 200, 1};
  record_warm_exit_use(many, "zz-new", {"exit-a"}, now);
  EXPECT_EQ(many.games.size(), 32u);
  EXPECT_FALSE(many.games.contains("g0"));
  EXPECT_TRUE(many.games.contains("zz-new"));
  EXPECT_TRUE(many.games.contains("g5"));
}

TEST(WarmExitsRules, RecordingCountsValidKeysOnlyAndSaturates) {
  const std::uint64_t now = 10'000'000;
  WarmExits store;
  store.games["game"]["full"] = {now - 5, UINT32_MAX};
  // An invalid exit is skipped without stopping the others in the same call. The full counter
  // stays at its maximum instead of wrapping to 0, which would rank a much-used exit last, and its
  // time still moves to `now`.
  record_warm_exit_use(store, "game", {"full", "new-exit", "Bad.Exit"}, now);
  EXPECT_EQ(store.games.at("game").at("full"), (Use{now, UINT32_MAX}));
  EXPECT_EQ(store.games.at("game").at("new-exit"), (Use{now, 1}));
  EXPECT_FALSE(store.games.at("game").contains("Bad.Exit"));
  // An invalid game key records nothing, even with a valid exit, so no entry is created that a
  // later decode would drop.
  record_warm_exit_use(store, "Not A Slug", {"exit"}, now);
  EXPECT_EQ(store.games.size(), 1u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
