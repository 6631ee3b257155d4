// The abandon intent and the client transaction's versions read by their exact rules: a table of
// changes to one good document each, and the validity rules of a decoded give-up.
#include "quorvan_migration/removal/abandon_intent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::migration {
namespace {

// Writes a JSON array of `count` numbers, `first` followed by zeros: ids(7, 3) gives [7,0,0].
// std::to_string takes the byte as a number, so 7 is written as a digit and not as a character.
std::string ids(std::uint8_t first, std::size_t count) {
  std::string out = "[" + std::to_string(first);
  for (std::size_t i = 1; i < count; ++i) out += ",0";
  return out + "]";
}

const std::string kTransaction = ids(7, 16);
const std::string kCandidate = ids(9, 32);
const std::string kZero16 = ids(0, 16);
// Built from the three arrays above, which therefore have to be defined before it. Installation is
// zero because an unattempted removal has none.
const std::string kGood = R"({"schema":1,"kind":"Unattempted","installation":)" + kZero16 +
                          R"(,"transaction":)" + kTransaction + R"(,"candidate":)" + kCandidate +
                          "}";

// The decoded counterpart of kGood; the fields not set here keep their defaults, which the round
// trip below compares with the text.
Intent good_intent() {
  Intent intent;
  intent.transaction[0] = 7;
  intent.candidate[0] = 9;
  return intent;
}

// The bytes are compared with the whole text, so key order and the absence of blanks are part of
// the written form, although the reader accepts more.
TEST(AbandonIntent, WrittenCompactlyAndReadBack) {
  auto bytes = encode_abandon_intent(good_intent());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), kGood);
  EXPECT_TRUE(bytes->starts_with(R"({"schema":1,"kind":"Unattempted","installation":[0,)"));
  auto back = decode_abandon_intent(bytes.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), good_intent());
}

// The table judges form alone. White space, key order, a plain array and a unit object for the
// kind may vary, but key spelling, key count, number form and array length may not.
TEST(AbandonIntent, ReaderAcceptsOnlyItsOwnForms) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // What follows schema and kind in a good document, so a case can spell those two its own way.
  // The two installation cases cut it at the transaction key and put their own array in front.
  const std::string rest = R"(,"installation":)" + kZero16 + R"(,"transaction":)" + kTransaction +
                           R"(,"candidate":)" + kCandidate + "}";
  // Schema 7 reads here because its value is a matter for the validity rules; 4294967296 does not,
  // as it is one more than 32 bits hold.
  const std::vector<Case> cases = {
      {"spread over lines", "{\n \"schema\" : 1 ,\r\n\t\"kind\":\"Unattempted\"" + rest + "\n",
       true},
      {"keys in another order",
       R"({"candidate":)" + kCandidate + R"(,"kind":"Unattempted","schema":1,"transaction":)" +
           kTransaction + R"(,"installation":)" + kZero16 + "}",
       true},
      {"array in field order",
       "[1,\"Unattempted\"," + kZero16 + "," + kTransaction + "," + kCandidate + "]", true},
      {"array one short", "[1,\"Unattempted\"," + kZero16 + "," + kTransaction + "]", false},
      {"kind as a unit object", R"({"schema":1,"kind":{"Unattempted":null})" + rest, true},
      {"unit object with a value", R"({"schema":1,"kind":{"Unattempted":1})" + rest, false},
      {"kind in another case", R"({"schema":1,"kind":"removed")" + rest, false},
      {"a sixth key", kGood.substr(0, kGood.size() - 1) + R"(,"note":1})", false},
      {"schema in another case", R"({"Schema":1,"kind":"Unattempted")" + rest, false},
      {"schema twice", R"({"schema":1,"schema":1,"kind":"Unattempted")" + rest, false},
      {"schema with a fraction", R"({"schema":1.0,"kind":"Unattempted")" + rest, false},
      {"negative schema", R"({"schema":-1,"kind":"Unattempted")" + rest, false},
      {"schema beyond 32 bits", R"({"schema":4294967296,"kind":"Unattempted")" + rest, false},
      {"schema 7 reads", R"({"schema":7,"kind":"Unattempted")" + rest, true},
      {"15 installation bytes",
       R"({"schema":1,"kind":"Unattempted","installation":)" + ids(0, 15) + rest.substr(rest.find(",\"transaction")),
       false},
      {"installation byte 256",
       R"({"schema":1,"kind":"Unattempted","installation":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])" +
           rest.substr(rest.find(",\"transaction")),
       false},
      {"null schema", R"({"schema":null,"kind":"Unattempted")" + rest, false},
      {"trailing white space", kGood + " \n", true},
      {"a second object", kGood + kGood, false},
      {"a trailing comma", kGood + ",", false},
      {"a byte-order mark", "\xEF\xBB\xBF" + kGood, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_intent_json(c.text).ok(), c.reads) << c.text;
    // Bad form comes out of the decoder as Evidence, which keeps it apart from the Binding error
    // of a well-formed but invalid give-up.
    if (!c.reads) {
      auto decoded = decode_abandon_intent(c.text);
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error(), MigrationError::Evidence);
    }
  }
}

TEST(AbandonIntent, DecodedGiveUpMustBeValid) {
  // The encoder writes invalid intents too, so the round trip brings them to the decoder's rules.
  // Only Binding counts as refused, so an error of form would fail the expectations.
  const auto refused = [](Intent intent) {
    auto decoded = decode_abandon_intent(encode_abandon_intent(intent).value());
    return !decoded.ok() && decoded.error() == MigrationError::Binding;
  };
  // Kind and installation have to agree: a removed product names its installation, and an
  // unattempted one has a zero installation. A zero transaction or candidate is refused as well.
  Intent removed_without_id = good_intent();
  removed_without_id.kind = AbandonKind::Removed;
  EXPECT_TRUE(refused(removed_without_id));
  Intent unattempted_with_id = good_intent();
  unattempted_with_id.installation[15] = 1;
  EXPECT_TRUE(refused(unattempted_with_id));
  Intent schema_two = good_intent();
  schema_two.schema = 2;
  EXPECT_TRUE(refused(schema_two));
  Intent no_transaction = good_intent();
  no_transaction.transaction = {};
  EXPECT_TRUE(refused(no_transaction));
  Intent no_candidate = good_intent();
  no_candidate.candidate = {};
  EXPECT_TRUE(refused(no_candidate));
  // The installation that was wrong for an unattempted removal is right once the kind says
  // removed.
  Intent removed = unattempted_with_id;
  removed.kind = AbandonKind::Removed;
  EXPECT_FALSE(refused(removed));
}

// Only phase, old_version and version are kept; other keys may hold nested values of any shape, as
// long as they are valid JSON.
TEST(ReceiptVersions, ReadsItsThreeTextsPastEverythingElse) {
  const std::string good =
      R"({"schema":1,"backup_id":"x","phase":"committed","extra":{"a":[1,{"b":null}],"c":true},)"
      R"("old_version":"1.0.0","version":"2.1.0","old":{},"next":{}})";
  auto read = parse_receipt_versions_json(good);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (ReceiptVersions{"committed", "1.0.0", "2.1.0"}));
  // In order: a missing key, a key given twice, a null, a number in place of text, broken JSON
  // inside an ignored key, and a comma after the object.
  for (const char* bad : {
           R"({"phase":"committed","version":"2.1.0"})",
           R"({"phase":"committed","old_version":"1","version":"2","version":"2"})",
           R"({"phase":null,"old_version":"1","version":"2"})",
           R"({"phase":"p","old_version":"1","version":2})",
           R"({"phase":"p","old_version":"1","version":"2","x":[1,}})",
           R"({"phase":"p","old_version":"1","version":"2"},)",
       }) {
    EXPECT_FALSE(parse_receipt_versions_json(bad).ok()) << bad;
  }
  // The three texts in a plain array read too, as with the intent.
  EXPECT_TRUE(parse_receipt_versions_json(R"(["p","1","2"])").ok());
}

}  // namespace
}  // namespace quorvan::migration
