#include "v1_data_plane/game_approval.hpp"

#include <gtest/gtest.h>

#include "testing/approved_configuration_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using testing::GameShape;
using testing::PayloadShape;

class GameApprovalTest : public ::testing::Test {
 protected:
  Configuration configuration(const PayloadShape& shape) {
    auto verified = verify_approved_configuration(signer_.envelope(shape), signer_.authority());
    EXPECT_TRUE(verified.ok()) << verified.error().message;
    return verified.ok() ? verified->configuration : Configuration{};
  }
  static PayloadShape two_games() {
    PayloadShape shape;
    GameShape beta;
    beta.slug = "beta";
    beta.executables = {"beta.exe"};
    shape.games.push_back(beta);
    return shape;
  }
  testing::Signer signer_;
  MonotonicInstant t0_ = MonotonicInstant{} + std::chrono::hours(1);
};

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
  EXPECT_NE(table->at("alpha").authority_digest, table->at("beta").authority_digest);
}

TEST_F(GameApprovalTest, RebuildKeepsCompatibleLeasesAndRevokesTheRest) {
  const auto first_expiry = t0_ + std::chrono::hours(2);
  const auto next_expiry = t0_ + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::function<void(PayloadShape&)> change;
    bool alpha_kept;
  };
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
    const auto alpha_lease = before->at("alpha").lease;
    PayloadShape next = two_games();
    next.sequence = 9;
    c.change(next);
    auto after = rebuild_game_approval_leases(configuration(next), next_expiry, *before, t0_);
    ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().message;
    const bool kept = after->count("alpha") && after->at("alpha").lease == alpha_lease;
    EXPECT_EQ(kept, c.alpha_kept) << c.name;
    if (c.alpha_kept) {
      EXPECT_EQ(alpha_lease->until(), next_expiry) << c.name;
      EXPECT_EQ(after->at("alpha").issued_sequence, 5u) << c.name;
    } else {
      EXPECT_FALSE(alpha_lease->until().has_value()) << c.name;
      if (after->count("alpha")) {
        EXPECT_EQ(after->at("alpha").issued_sequence, 9u) << c.name;
      }
    }
  }
}

TEST_F(GameApprovalTest, NarrowingAndRunOutLeasesAreReissued) {
  PayloadShape wide;
  wide.games[0].destinations_json = R"({"kind":"dynamic_public_ip"})";
  auto before =
      rebuild_game_approval_leases(configuration(wide), t0_ + std::chrono::hours(1), {}, t0_);
  ASSERT_TRUE(before.ok());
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
  auto late = rebuild_game_approval_leases(configuration(again), t0_ + std::chrono::hours(9),
                                           *after, t0_ + std::chrono::hours(4));
  ASSERT_TRUE(late.ok());
  EXPECT_NE(late->at("alpha").lease, after->at("alpha").lease);
  EXPECT_EQ(late->at("alpha").issued_sequence, 7u);
}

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
