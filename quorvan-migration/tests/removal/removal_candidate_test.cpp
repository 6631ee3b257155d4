// The release a removal would take away: never the installer's own build, a named release only
// when it is the candidate and nameable, any known earlier release, and nothing for a claim that
// asserts nothing.
#include "quorvan_migration/removal/removal_candidate.hpp"

#include <gtest/gtest.h>

#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/records/release_data.hpp"

namespace quorvan::migration {
namespace {

using Kind = RemovalCandidateClaim::Kind;

Digest32 filled(std::uint8_t value) {
  Digest32 out{};
  out.fill(value);
  return out;
}

TEST(RemovalCandidate, EachClaimPassesOnlyWhatItMayTakeAway) {
  const Digest32 own = filled(0x01);
  const Digest32 nameable = filled(0x02);
  const Digest32 earlier_last = filled(0x03);
  Digest32 near_miss = earlier_last;
  near_miss[17] ^= 0x40;
  std::vector<Digest32> earlier(45, filled(0x70));
  for (std::size_t i = 0; i < earlier.size(); ++i) earlier[i][0] = static_cast<std::uint8_t>(i);
  earlier.push_back(earlier_last);
  earlier.push_back(own);  // a table that also holds the installer's own build
  register_release_data({earlier, {}, {}, {nameable, own}});
  trusted_digest_override() = own;
  const struct {
    const char* name;
    RemovalCandidateClaim claim;
    Digest32 candidate;
    bool passes;
  } cases[] = {
      {"nothing asserted, the own build", {Kind::none, {}}, own, false},
      {"nothing asserted, an earlier release", {Kind::none, {}}, earlier_last, false},
      {"named and nameable", {Kind::named, nameable}, nameable, true},
      {"named, another candidate", {Kind::named, nameable}, earlier_last, false},
      {"named, not nameable", {Kind::named, earlier_last}, earlier_last, false},
      {"named, the own build", {Kind::named, own}, own, false},
      {"known earlier, the table's last", {Kind::known_earlier, {}}, earlier_last, true},
      {"known earlier, one byte off", {Kind::known_earlier, {}}, near_miss, false},
      {"known earlier, the own build", {Kind::known_earlier, {}}, own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_removal_candidate(c.claim, c.candidate);
    EXPECT_EQ(checked.ok(), c.passes);
    if (!c.passes && !checked.ok()) {
      EXPECT_EQ(checked.error(), MigrationError::Binding);
    }
  }
  // Without a trusted digest nothing named or known passes, and the reason is the digest's.
  trusted_digest_override().reset();
  auto untrusted = check_removal_candidate({Kind::known_earlier, {}}, earlier_last);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), MigrationError::Untrusted);
  register_release_data({});
}

}  // namespace
}  // namespace quorvan::migration
