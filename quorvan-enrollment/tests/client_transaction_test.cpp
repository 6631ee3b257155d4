/*
 * Checks which client digests are expected for an installed version and an optional transaction
 * record, and how versions are parsed and ordered. Record renders its fields as JSON, a case edits
 * one of them, and evaluate passes the text on with a fixed release version, digests and baseline.
 * With no record the release's digests apply; with one, its phase picks the old or the next set.
 * Refusals are told apart by their error variant.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/hex.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Variant = MigrationError::Variant;

Digest32 filled(std::uint8_t v) {
  Digest32 d;
  d.fill(v);
  return d;
}

// Each launcher and client has its own fill byte, so taking the wrong set or swapping the two
// files shows up in a comparison. The last field is false for the release's digests and true for
// both sets a record carries.
const ClientDigests kRelease{filled(0xA1), filled(0xA2), false};
const ClientDigests kOld{filled(0xB1), filled(0xB2), true};
const ClientDigests kNext{filled(0xC1), filled(0xC2), true};
const Digest32 kBaseline = filled(0xD4);

// The defaults make a valid committed record from 1.2.0 to 1.3.0, so a refusal comes from the one
// field a case edits. Fields are kept as text to allow malformed values; schema goes in without
// quotes, so "\"1\"" turns the number into a string.
struct Record {
  std::string schema = "1";
  std::string backup_id = std::string(31, 'a') + "9";
  std::string phase = "committed";
  std::string baseline = base::hex_encode(kBaseline);
  std::string old_version = "1.2.0";
  std::string version = "1.3.0";
  std::string old_launcher = base::hex_encode(kOld.launcher);
  std::string next_client = base::hex_encode(kNext.client);
  std::string text() const {
    return "{\"schema\":" + schema + ",\"backup_id\":\"" + backup_id + "\",\"phase\":\"" + phase +
           "\",\"baseline_sha256\":\"" + baseline + "\",\"old_version\":\"" + old_version +
           "\",\"version\":\"" + version + "\",\"old\":{\"Quorvan.exe\":\"" + old_launcher +
           "\",\"QuorvanClient.exe\":\"" + base::hex_encode(kOld.client) +
           "\"},\"next\":{\"Quorvan.exe\":\"" + base::hex_encode(kNext.launcher) +
           "\",\"QuorvanClient.exe\":\"" + next_client + "\"}}";
  }
};

// The text is held in a local because the record is passed on as a view, which must stay valid
// during the call.
Outcome<ClientDigests> evaluate(std::string_view installed, const std::optional<Record>& record) {
  std::optional<std::string> text;
  if (record) text = record->text();
  return evaluate_client_transaction("1.2.0", kRelease, kBaseline, installed,
                                     text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Committed gives the next digests even while 1.2.0, the old version, is still installed; rolled
// back gives the old ones. The white space literal is split in two because the hex escape would
// otherwise take in the "1" after it.
TEST(ClientTransaction, GivesTheDigestsTheInstalledVersionCallsFor) {
  auto own = evaluate("1.2.0\r\n", std::nullopt);
  ASSERT_TRUE(own.ok()) << own.error().debug();
  EXPECT_EQ(*own, kRelease);
  // Unicode white space around the version is trimmed too.
  auto spaced = evaluate(
      "\xE3\x80\x80"
      "1.2.0\xC2\xA0",
      std::nullopt);
  ASSERT_TRUE(spaced.ok());
  auto committed_new = evaluate("1.3.0", Record{});
  ASSERT_TRUE(committed_new.ok()) << committed_new.error().debug();
  EXPECT_EQ(*committed_new, kNext);
  auto committed_old = evaluate("1.2.0", Record{});
  ASSERT_TRUE(committed_old.ok());
  EXPECT_EQ(*committed_old, kNext);
  Record rolled;
  rolled.phase = "rolled_back";
  auto rolled_back = evaluate("1.2.0", rolled);
  ASSERT_TRUE(rolled_back.ok());
  EXPECT_EQ(*rolled_back, kOld);
}

TEST(ClientTransaction, Refusals) {
  struct Case {
    const char* what;
    std::string installed;
    std::function<void(Record&)> edit;  // null: no record
    Variant expected;
  };
  const auto none = std::function<void(Record&)>{};
  // Leaves the record as it is. An empty function can't serve for this, since it means that there
  // is no record.
  const auto unchanged = std::function<void(Record&)>([](Record&) {});
  // Binding covers values that don't fit together, Evidence a record that can't be read, and
  // PendingOperation a prepared record with its old version still installed. The same prepared
  // record with 1.3.0 installed is Binding.
  const std::vector<Case> cases = {
      {"another version without a record", "1.2.1", none, Variant::Binding},
      {"build metadata differs without a record", "1.2.0+7", none, Variant::Binding},
      {"version file not UTF-8", "1.2.0\xFF", none, Variant::Binding},
      {"version file not a version", "v1.2.0", none, Variant::Binding},
      {"rolled back, installed at the new version", "1.3.0",
       [](Record& r) { r.phase = "rolled_back"; }, Variant::Binding},
      {"prepared on the old version", "1.2.0", [](Record& r) { r.phase = "prepared"; },
       Variant::PendingOperation},
      {"prepared on the new version", "1.3.0", [](Record& r) { r.phase = "prepared"; },
       Variant::Binding},
      {"unknown phase", "1.3.0", [](Record& r) { r.phase = "done"; }, Variant::Binding},
      {"upper-case baseline", "1.3.0",
       [](Record& r) {
         // Still the same digest value, but the text is refused for its letter case.
         for (auto& c : r.baseline) c = static_cast<char>(std::toupper(c));
       },
       Variant::Binding},
      {"another baseline", "1.3.0", [](Record& r) { r.baseline[0] = '0'; }, Variant::Binding},
      {"backup id of 31 characters", "1.3.0", [](Record& r) { r.backup_id.pop_back(); },
       Variant::Binding},
      {"schema 2", "1.3.0", [](Record& r) { r.schema = "2"; }, Variant::Binding},
      {"old version before the release's", "1.3.0", [](Record& r) { r.old_version = "1.1.9"; },
       Variant::Binding},
      {"version not after the old one", "1.2.0", [](Record& r) { r.version = "1.2.0"; },
       Variant::Binding},
      {"a pre-release ranks below its release", "1.2.0",
       [](Record& r) { r.version = "1.2.0-rc.1"; }, Variant::Binding},
      {"installed at neither version", "1.2.5", unchanged, Variant::Binding},
      {"digest text of 63 digits", "1.3.0", [](Record& r) { r.next_client.pop_back(); },
       Variant::Binding},
      {"record that does not read", "1.3.0", [](Record& r) { r.schema = "\"1\""; },
       Variant::Evidence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Record> record;
    if (c.edit) {
      record.emplace();
      c.edit(*record);
    }
    auto refused = evaluate(c.installed, record);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), c.expected) << refused.error().debug();
  }
  // Over 16,384 bytes the record is not read at all.
  const std::string large(16'385, ' ');
  // Installed 1.2.0 is accepted when there is no record, so this refusal shows that an oversized
  // record is not treated as an absent one.
  auto oversized = evaluate_client_transaction("1.2.0", kRelease, kBaseline, "1.2.0", large);
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().variant(), Variant::Evidence);
}

// Numeric identifiers compare as numbers, so beta.2 comes before beta.11, and they rank below
// words, so alpha.1 comes before alpha.beta. Build metadata breaks ties: 1.0.0 is less than
// 1.0.0+build.1. The largest major number is 2^64 - 1; one more no longer parses.
TEST(SemanticVersion, OrdersByPrecedenceThenBuild) {
  const char* ascending[] = {"1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "1.0.0+build.1",
                             "1.0.0+build.2",
                             "1.0.1",
                             "1.10.0",
                             "18446744073709551615.0.0"};
  // Compares each entry with its next neighbour in both directions, and with itself.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i]);
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater);
    EXPECT_EQ(compare_versions(*a, *a), std::strong_ordering::equal);
  }
  // The parser itself refuses a leading space, so white space around an installed version has to
  // be trimmed before parsing.
  for (const char* bad :
       {"1.2", " 1.2.3", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semantic_version(bad).has_value());
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
