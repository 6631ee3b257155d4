/*
 * Checks how approved configurations become per-game leases and how a game's authority record and
 * digest are formed. The fixture signs and verifies a payload, then feeds it to the lease rebuild
 * together with the previous table, so each test can follow one lease from build to build. The
 * record tests skip signing and edit a hand-made Configuration instead, comparing digests before
 * and after one change. The last tests cover the collection built from the approvals and the
 * equality of JSON values.
 */
#include "v1_data_plane/configuration/game_approval.hpp"

#include <gtest/gtest.h>

#include "platform/security/crypto.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using testing::GameShape;
using testing::PayloadShape;

class GameApprovalTest : public ::testing::Test {
 protected:
  // Goes through the real signing and verification, so a shape the verifier refuses fails here
  // with its message. The empty Configuration returned then merely lets the test run on.
  Configuration configuration(const PayloadShape& shape) {
    auto verified = verify_approved_configuration(signer_.envelope(shape), signer_.authority());
    EXPECT_TRUE(verified.ok()) << verified.error().message;
    return verified.ok() ? verified->configuration : Configuration{};
  }
  // The default shape already holds alpha, so adding beta makes two games.
  static PayloadShape two_games() {
    PayloadShape shape;
    GameShape beta;
    beta.slug = "beta";
    beta.executables = {"beta.exe"};
    shape.games.push_back(beta);
    return shape;
  }
  testing::Signer signer_;
  // A fixed instant passed in as the current time, so lease expiries can be compared exactly.
  MonotonicInstant t0_ = MonotonicInstant{} + std::chrono::hours(1);
};

// With an empty previous table each approved game gets a new lease that ends at the given expiry
// and records the configuration's sequence, 5 in the default shape.
TEST_F(GameApprovalTest, FirstBuildIssuesOneLeasePerGame) {
  auto table = rebuild_game_approval_leases(configuration(two_games()), t0_ + std::chrono::hours(2),
                                            {}, t0_);
  ASSERT_TRUE(table.ok()) << table.error().message;
  ASSERT_EQ(table->size(), 2u);
  for (const auto& [slug, entry] : *table) {
    EXPECT_EQ(entry.lease->until(), t0_ + std::chrono::hours(2)) << slug;
    EXPECT_EQ(entry.issued_sequence, 5u);
    EXPECT_EQ(entry.authority_digest, game_authority_digest(*entry.record));
  }
  // Two games of one configuration must not share a digest, since their records differ in slug and
  // executables.
  EXPECT_NE(table->at("alpha").authority_digest, table->at("beta").authority_digest);
}

// Each case builds a table at sequence 5, applies one change at sequence 9 and rebuilds on top of
// the old table. Alpha's lease must either be carried over as the same object or be revoked.
TEST_F(GameApprovalTest, RebuildKeepsCompatibleLeasesAndRevokesTheRest) {
  const auto first_expiry = t0_ + std::chrono::hours(2);
  // Earlier than the first expiry on purpose: a kept lease must move from two hours to one, which
  // shows that a rebuild can also shorten it.
  const auto next_expiry = t0_ + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::function<void(PayloadShape&)> change;
    bool alpha_kept;
  };
  // A new sequence or wider destinations keep the lease. A new compatibility digest, a changed
  // target or the loss of the game ends it.
  const std::vector<Case> cases = {
      {"only sequence changes", [](PayloadShape&) {}, true},
      {"destinations widen",
       [](PayloadShape& s) { s.games[0].destinations_json = R"({"kind":"dynamic_public_ip"})"; },
       true},
      {"compatibility changes",
       [](PayloadShape& s) { s.games[0].compatibility_json = testing::bytes_json(Bytes32{1}); },
       false},
      {"game dropped", [](PayloadShape& s) { s.games.erase(s.games.begin()); }, false},
      {"target changes",
       [](PayloadShape& s) {
         s.service_json = R"({"version":1,"family":4,"targets":[{"slug":"alpha","changed":true}]})";
       },
       false},
  };
  for (const auto& c : cases) {
    auto before = rebuild_game_approval_leases(configuration(two_games()), first_expiry, {}, t0_);
    ASSERT_TRUE(before.ok());
    // Held across the rebuild so the old lease can still be examined when the new table no longer
    // contains it.
    const auto alpha_lease = before->at("alpha").lease;
    PayloadShape next = two_games();
    next.sequence = 9;
    c.change(next);
    auto after = rebuild_game_approval_leases(configuration(next), next_expiry, *before, t0_);
    ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().message;
    // Kept means the very same lease, not a new one with equal contents. A dropped game has no
    // entry and counts as not kept.
    const bool kept = after->count("alpha") && after->at("alpha").lease == alpha_lease;
    EXPECT_EQ(kept, c.alpha_kept) << c.name;
    if (c.alpha_kept) {
      EXPECT_EQ(alpha_lease->until(), next_expiry) << c.name;
      // A carried-over lease keeps the sequence it was issued under, so this stays 5 although the
      // configuration is now at 9.
      EXPECT_EQ(after->at("alpha").issued_sequence, 5u) << c.name;
    } else {
      // A revoked lease reports no expiry, so a holder of the old lease sees the end of the
      // approval without looking at the new table.
      EXPECT_FALSE(alpha_lease->until().has_value()) << c.name;
      if (after->count("alpha")) {
        EXPECT_EQ(after->at("alpha").issued_sequence, 9u) << c.name;
      }
    }
  }
}

// Covers two further reasons for a new lease: destinations that became narrower, and a previous
// lease that has already ended.
TEST_F(GameApprovalTest, NarrowingAndRunOutLeasesAreReissued) {
  PayloadShape wide;
  wide.games[0].destinations_json = R"({"kind":"dynamic_public_ip"})";
  auto before =
      rebuild_game_approval_leases(configuration(wide), t0_ + std::chrono::hours(1), {}, t0_);
  ASSERT_TRUE(before.ok());
  // The default destinations of alpha admit less than the dynamic_public_ip of the first build, so
  // the old lease would grant too much and must be revoked.
  PayloadShape narrow;
  narrow.sequence = 6;
  auto after = rebuild_game_approval_leases(configuration(narrow), t0_ + std::chrono::hours(3),
                                            *before, t0_);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->at("alpha").lease, before->at("alpha").lease);
  EXPECT_FALSE(before->at("alpha").lease->until().has_value());

  // The same approval after its lease ran out gets a fresh lease.
  PayloadShape again = narrow;
  again.sequence = 7;
  // The previous lease ended at three hours and the rebuild happens at four. An unchanged approval
  // does not revive it: a new lease is issued under sequence 7.
  auto late = rebuild_game_approval_leases(configuration(again), t0_ + std::chrono::hours(9),
                                           *after, t0_ + std::chrono::hours(4));
  ASSERT_TRUE(late.ok());
  EXPECT_NE(late->at("alpha").lease, after->at("alpha").lease);
  EXPECT_EQ(late->at("alpha").issued_sequence, 7u);
}

base::json::Value json(const char* text) {
  return base::json::read_json<base::json::Value>(text).value();
}

// Two games, both approved; alpha's catalogue entry carries every presentation member.
Configuration authority_configuration() {
  Configuration c;
  c.baseline = "base-1";
  GameCatalogEntry alpha;
  alpha.id = "g-alpha";
  alpha.slug = "alpha";
  alpha.display_name = "Alpha";
  alpha.executables = {"alpha.exe"};
  api_types::ProcessMatcher matcher;
  matcher.executable = "alpha.exe";
  alpha.process_matchers = {matcher};
  alpha.aliases = {"a"};
  alpha.default_region_id = "eu";
  alpha.art = GameArtwork{"00", 1, 1, 2, 3};
  GameCatalogEntry beta;
  beta.slug = "beta";
  beta.executables = {"beta.exe"};
  c.catalogue.games = {alpha, beta};
  // The targets are mixed on purpose: one has no slug, one has a number as slug and one is plain
  // text. They belong to no game, so a record must pass over them without failing.
  c.service = json(R"({"z":1,"targets":[{"slug":"alpha","relay":"r1"},{"relay":"loose"},)"
                   R"({"slug":7},"text",{"slug":"beta"}],"a":{"y":true,"b":null}})");
  Bytes32 compatibility{};
  // A nonzero second byte makes the byte order visible in the written record, which starts 0,255.
  compatibility[1] = 255;
  c.approvals = {{"alpha", compatibility, Destinations{Destinations::DynamicPublicIp{}}},
                 {"beta", Bytes32{}, Destinations{Destinations::DynamicPublicIpv4{}}}};
  return c;
}

// The record holds, in order, the baseline, the reduced catalogue entry, the compatibility bytes,
// the destinations, the routing part without its targets, and the game's own targets. Object
// members are sorted, so z before a in the input is written as a before z.
TEST(GameAuthority, TheRecordIsOneCompactArrayWithSortedMembers) {
  auto record = build_game_authority_record(authority_configuration(), "alpha");
  ASSERT_TRUE(record.ok()) << record.error().message;
  std::string digest_numbers = "0,255";
  // Adds thirty zeros to the two leading numbers, giving the 32 bytes of the digest.
  for (int i = 2; i < 32; ++i) digest_numbers += ",0";
  const std::string expected =
      R"(["base-1",{"executables":["alpha.exe"],"process_matchers":[{"executable":"alpha.exe"}],)"
      R"("slug":"alpha"},[)" +
      digest_numbers +
      R"(],{"kind":"dynamic_public_ip"},{"a":{"b":null,"y":true},"z":1},)"
      R"([{"relay":"r1","slug":"alpha"}]])";
  const std::string written = game_authority_record_json(*record);
  EXPECT_EQ(written, expected);
  // The domain text is shared with the backend: 29 bytes and a zero byte before the record.
  const std::string domain = "quorvan-gen2-game-authority/2";
  ASSERT_EQ(domain.size(), 29u);
  // The digest covers exactly the written text, so a change in member order, spacing or number
  // format would change it for a game whose approval is the same.
  EXPECT_EQ(game_authority_digest(*record), platform::sha256_with_domain(domain, written));
}

// Presentation members, other games and member order must leave the digest alone, while whatever
// steers this game's traffic must change it. A changed digest need not end a lease: wider
// destinations alter the record, yet the rebuild above keeps the lease.
TEST(GameAuthority, TheDigestFollowsTheGamesRoutingInputsOnly) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> change;
    bool changes_digest;
  };
  // The cases capture this helper by reference, so it must stay in scope for as long as they are
  // run.
  auto alpha = [](Configuration& c) -> GameCatalogEntry& { return c.catalogue.games[0]; };
  const std::vector<Case> cases = {
      {"id", [&](Configuration& c) { alpha(c).id = "other"; }, false},
      {"display name", [&](Configuration& c) { alpha(c).display_name = "Other"; }, false},
      {"aliases", [&](Configuration& c) { alpha(c).aliases.clear(); }, false},
      {"default region", [&](Configuration& c) { alpha(c).default_region_id = "us"; }, false},
      {"artwork", [&](Configuration& c) { alpha(c).art.reset(); }, false},
      {"another game's entry", [](Configuration& c) { c.catalogue.games[1].executables = {}; },
       false},
      {"a target of another game",
       [](Configuration& c) {
         // Gives beta a second target and drops the loose ones. Alpha's own target and the shared
         // settings are untouched, so alpha's digest holds.
         c.service = json(R"({"z":1,"targets":[{"slug":"alpha","relay":"r1"},{"slug":"beta"},)"
                          R"({"slug":"beta","relay":"r9"}],"a":{"y":true,"b":null}})");
       },
       false},
      {"the routing part's member order",
       [](Configuration& c) {
         // Holds the same values with members in another order. Since the record sorts them, the
         // digest stays equal.
         c.service =
             json(R"({"a":{"b":null,"y":true},"targets":[{"relay":"r1","slug":"alpha"}],"z":1})");
       },
       false},
      {"executables", [&](Configuration& c) { alpha(c).executables.push_back("x.exe"); }, true},
      {"process matchers", [&](Configuration& c) { alpha(c).process_matchers.clear(); }, true},
      {"game-wide exit", [&](Configuration& c) { alpha(c).game_wide_exit = true; }, true},
      {"baseline", [](Configuration& c) { c.baseline = "base-2"; }, true},
      {"a routing setting",
       [](Configuration& c) {
         // Settings outside the targets are part of each game's record, so changing z from 1 to 2
         // changes alpha's digest although its target is the same.
         c.service =
             json(R"({"z":2,"targets":[{"slug":"alpha","relay":"r1"}],"a":{"y":true,"b":null}})");
       },
       true},
      {"a target of this game",
       [](Configuration& c) {
         // A second target for alpha counts even when it holds nothing but the slug.
         c.service = json(R"({"z":1,"targets":[{"slug":"alpha","relay":"r1"},{"slug":"alpha"}],)"
                          R"("a":{"y":true,"b":null}})");
       },
       true},
      {"compatibility", [](Configuration& c) { c.approvals[0].compatibility_sha256[5] = 1; }, true},
      {"destinations",
       [](Configuration& c) {
         c.approvals[0].destinations = Destinations{Destinations::DynamicPublicIpv6{}};
       },
       true},
  };
  auto before = build_game_authority_record(authority_configuration(), "alpha");
  ASSERT_TRUE(before.ok());
  for (const auto& c : cases) {
    // Each case starts from a fresh configuration, so changes do not add up.
    Configuration changed = authority_configuration();
    c.change(changed);
    auto after = build_game_authority_record(changed, "alpha");
    ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().message;
    EXPECT_EQ(game_authority_digest(*after) != game_authority_digest(*before), c.changes_digest)
        << c.name;
  }
}

// Each case breaks one input and expects the matching message: the catalogue entry, the approval
// or the targets.
TEST(GameAuthority, RecordsFailWithTheReasonOfTheirFirstFault) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> change;
    const char* slug;
    const char* error;
  };
  // Removing the last approval takes beta's away, so that case asks for beta. A missing targets
  // member, targets that are not an array and a routing part that is not an object share one
  // message.
  const std::vector<Case> cases = {
      {"no catalogue entry", [](Configuration& c) { c.catalogue.games.clear(); }, "alpha",
       "game absent"},
      {"no approval", [](Configuration& c) { c.approvals.pop_back(); }, "beta", "approval absent"},
      {"targets an object",
       [](Configuration& c) { c.service = json(R"({"targets":{"slug":"alpha"}})"); }, "alpha",
       "targets absent"},
      {"routing part an array", [](Configuration& c) { c.service = json("[]"); }, "alpha",
       "targets absent"},
      {"no targets", [](Configuration& c) { c.service = json(R"({"z":1})"); }, "alpha",
       "targets absent"},
  };
  for (const auto& c : cases) {
    Configuration changed = authority_configuration();
    c.change(changed);
    auto record = build_game_authority_record(changed, c.slug);
    ASSERT_FALSE(record.ok()) << c.name;
    EXPECT_EQ(record.error().message, c.error) << c.name;
  }
}

TEST(GameAuthority, TheCollectionFollowsTheApprovals) {
  Configuration none = authority_configuration();
  // Both games stay in the catalogue, but without approvals there is nothing to record, and that
  // is a success rather than an error.
  none.approvals.clear();
  auto empty = game_authority_records(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Configuration twice = authority_configuration();
  twice.approvals[1].slug = "alpha";  // the first approval of a game counts for both
  auto records = game_authority_records(twice);
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].digest, (*records)[1].digest);
  // Each item keeps the approval it came from, while the record is found by slug. The second item
  // therefore carries its own approval beside the compatibility digest of the first, whose second
  // byte is 255 and not 0.
  EXPECT_EQ((*records)[1].approval, twice.approvals[1]);
  EXPECT_EQ((*records)[1].record->compatibility_sha256, twice.approvals[0].compatibility_sha256);

  Configuration missing = authority_configuration();
  // Beta's approval remains but its catalogue entry is gone. One such game fails the whole
  // collection, although alpha could still be recorded.
  missing.catalogue.games.pop_back();
  auto failed = game_authority_records(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "game absent");
}

// Member order in objects does not count, but element order in arrays does, and the integer 1
// differs from 1.0.
TEST(JsonValueEquality, ComparesAsValues) {
  auto read = [](const char* text) {
    return base::json::read_json<base::json::Value>(text).value();
  };
  EXPECT_TRUE(
      json_values_equal(read(R"({"a":1,"b":[true,null]})"), read(R"({"b":[true,null],"a":1})")));
  EXPECT_FALSE(json_values_equal(read("1"), read("1.0")));
  EXPECT_FALSE(json_values_equal(read(R"({"a":1})"), read(R"({"a":1,"b":2})")));
  EXPECT_FALSE(json_values_equal(read("[1,2]"), read("[2,1]")));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
