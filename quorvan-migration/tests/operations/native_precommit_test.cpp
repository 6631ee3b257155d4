/*
 * Checks how a 384-byte native precommit record is read and how the JSON reply carrying one is
 * accepted. Both tests start from the same good record and damage a fresh copy for each case,
 * writing at fixed little-endian offsets. Judgement has two stages: parse_native_precommit_record
 * refuses malformed records, and handoff_descriptor_is_current then decides whether a record that
 * parses shows a complete handoff, so parsing alone proves no handoff. The reply check runs the
 * record through that same parser and adds its own limits on schema, policy length and total size.
 */
#include "quorvan_migration/operations/native_precommit.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/little_endian.hpp"
#include "testing/wire/native_precommit_record.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using Bytes = std::vector<std::uint8_t>;

// The put helpers overwrite bytes in place and don't check the offset, so the whole value must lie
// inside the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) { base::store_le<std::uint16_t>(&b[at], v); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { base::store_le<std::uint32_t>(&b[at], v); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { base::store_le<std::uint64_t>(&b[at], v); }
// An id here is sixteen consecutive byte values: a first value of 200 gives 200 to 215. Values
// wrap at 256.
void put_id(Bytes& b, std::size_t at, std::uint8_t first) {
  for (std::size_t i = 0; i < 16; ++i) b[at + i] = static_cast<std::uint8_t>(first + i);
}

// These are the starts of the three blocks within the record; offsets in the cases are relative to
// them. For example, kAck + 16 is byte 24, and kEkb1 + 127 is byte 383, the last one.
constexpr std::size_t kAck = 8, kPbr1 = 128, kEkb1 = 256;
constexpr std::uint8_t kBindingId = testing::kPrecommitBindingId;
constexpr std::uint8_t kSecondId = testing::kPrecommitSecondId;

Bytes good_record() {
  return testing::complete_handoff_precommit_record();
}

TEST(NativePrecommitRecord, AGoodRecordParsesAndShowsACompleteHandoff) {
  auto parsed = parse_native_precommit_record(good_record());
  ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
  EXPECT_EQ(parsed->binding_id, parsed->binding.id);
  EXPECT_EQ(parsed->word, 9u);
  // The three marks rise from 100 through 200 to 300. The mark cases below step just outside this
  // range.
  EXPECT_EQ(parsed->lower_mark, 100u);
  EXPECT_EQ(parsed->ekb1.mark, 200u);
  EXPECT_EQ(parsed->pbr1.mark, 300u);
  EXPECT_EQ(parsed->pbr1.slots, 8u);
  EXPECT_EQ(parsed->binding.counts[2], 16u);
  EXPECT_TRUE(handoff_descriptor_is_current(*parsed).ok());
}

// Each case bends one thing of the good record; `parse` is the reader's outcome, and for a
// record that parses, `current` says whether it still shows a complete handoff.
TEST(NativePrecommitRecord, MutationTable) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::optional<Variant> parse;  // none: parses
    // Read only for a record that parses, so the refused cases leave it out.
    bool current = false;
  };
  // The expected variant depends on the part that is bent: header, id and lower mark faults give
  // Evidence, faults inside the binding or PBR1 give UnsupportedPair, and faults inside EKB1 give
  // Binding.
  const std::vector<Case> cases = {
      {"383 bytes", [](Bytes& b) { b.pop_back(); }, Variant::Evidence},
      {"385 bytes", [](Bytes& b) { b.push_back(0); }, Variant::Evidence},
      {"version 2", [](Bytes& b) { put16(b, 4, 2); }, Variant::Evidence},
      {"size field", [](Bytes& b) { put16(b, 6, 383); }, Variant::Evidence},
      {"reserved word", [](Bytes& b) { put32(b, 116, 1); }, Variant::Evidence},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, Variant::Evidence},
      {"binding kind", [](Bytes& b) { put16(b, kAck, 4); }, Variant::UnsupportedPair},
      {"binding count above 1,024", [](Bytes& b) { put32(b, kAck + 56, 1'025); },
       Variant::UnsupportedPair},
      {"binding count 0", [](Bytes& b) { put32(b, kAck + 60, 0); }, Variant::UnsupportedPair},
      {"binding fourth count without its flag",
       [](Bytes& b) {
         // The fourth count is refused only while bit 0x40000 is clear. Clearing it turns 0xFE001
         // into 0xBE001. The next two cases change one of the pair at a time: the count alone is
         // accepted, and the cleared bit alone parses but is no longer current.
         put32(b, kAck + 68, 1);
         put64(b, kAck + 8, 0xFE001 & ~std::uint64_t{0x40000});
       },
       Variant::UnsupportedPair},
      {"binding fourth count with its flag", [](Bytes& b) { put32(b, kAck + 68, 1); },
       std::nullopt, true},
      {"flag missing without a fourth count",
       [](Bytes& b) { put64(b, kAck + 8, 0xFE001 & ~std::uint64_t{0x40000}); }, std::nullopt,
       false},
      {"binding zero id", [](Bytes& b) { std::fill_n(&b[kAck + 16], 16, 0); },
       Variant::UnsupportedPair},
      {"second id zero", [](Bytes& b) { std::fill_n(&b[96], 16, 0); }, Variant::Evidence},
      {"ids equal", [](Bytes& b) { put_id(b, 96, kBindingId); }, Variant::Evidence},
      {"word zero", [](Bytes& b) { put32(b, 112, 0); }, Variant::Evidence},
      {"binding id not the acknowledged one", [](Bytes& b) { b[80] ^= 1; }, Variant::Evidence},
      {"lower mark zero", [](Bytes& b) { put64(b, 120, 0); }, Variant::Evidence},
      {"PBR1 reserved", [](Bytes& b) { put64(b, kPbr1 + 112, 1); }, Variant::UnsupportedPair},
      {"PBR1 names another id", [](Bytes& b) { b[kPbr1 + 48] ^= 1; }, Variant::UnsupportedPair},
      {"PBR1 level above 0xFFFF", [](Bytes& b) { put64(b, kPbr1 + 16, 0x10000); },
       Variant::UnsupportedPair},
      {"PBR1 mode 5", [](Bytes& b) { put32(b, kPbr1 + 84, 5); }, Variant::UnsupportedPair},
      {"PBR1 used above slots", [](Bytes& b) { put32(b, kPbr1 + 88, 9); },
       Variant::UnsupportedPair},
      {"PBR1 zero tag", [](Bytes& b) { std::fill_n(&b[kPbr1 + 64], 16, 0); },
       Variant::UnsupportedPair},
      {"EKB1 reserved", [](Bytes& b) { b[kEkb1 + 127] = 1; }, Variant::Binding},
      {"EKB1 key equal to an id", [](Bytes& b) { put_id(b, kEkb1 + 16, kSecondId); },
       Variant::Binding},
      {"EKB1 zero mark", [](Bytes& b) { put64(b, kEkb1 + 88, 0); }, Variant::Binding},
      {"EKB1 mark below the lower mark", [](Bytes& b) { put64(b, kEkb1 + 88, 99); },
       Variant::Binding},
      {"EKB1 mark above the PBR1 mark", [](Bytes& b) { put64(b, kEkb1 + 88, 301); },
       Variant::Binding},
      {"equal marks",
       [](Bytes& b) {
         // With the PBR1 mark at 300, all three marks become equal, which shows that both bounds
         // are inclusive. The cases above fail one step outside, with 99 against 100 and 301
         // against 300.
         put64(b, 120, 300);
         put64(b, kEkb1 + 88, 300);
       },
       std::nullopt, true},
      {"binding flags with a further bit", [](Bytes& b) { put64(b, kAck + 8, 0xFE003); },
       std::nullopt, false},
      {"binding word", [](Bytes& b) { put32(b, kAck + 4, 0x1000000); }, std::nullopt, false},
      {"PBR1 level below 0xFFFF", [](Bytes& b) { put64(b, kPbr1 + 16, 0xFFFE); }, std::nullopt,
       false},
      {"PBR1 one slot",
       [](Bytes& b) {
         // The used count at offset 88 is lowered along with the slots, because a used count above
         // the slots would be refused by the parser and the case would never reach the handoff
         // check.
         put32(b, kPbr1 + 80, 1);
         put32(b, kPbr1 + 88, 1);
       },
       std::nullopt, false},
      {"PBR1 mode 4", [](Bytes& b) { put32(b, kPbr1 + 84, 4); }, std::nullopt, false},
      {"PBR1 mode 6", [](Bytes& b) { put32(b, kPbr1 + 84, 6); }, std::nullopt, false},
      {"PBR1 64 slots", [](Bytes& b) { put32(b, kPbr1 + 80, 64); }, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case bends its own copy, so no change carries over into the next one.
    Bytes bytes = good_record();
    c.change(bytes);
    auto parsed = parse_native_precommit_record(bytes);
    if (c.parse) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().variant(), *c.parse);
      // A refused record has no value, so there is nothing to ask the handoff check.
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    auto current = handoff_descriptor_is_current(*parsed);
    EXPECT_EQ(current.ok(), c.current);
    if (!current.ok()) {
      // The parser uses this variant too, so only the successful parse above shows that the
      // refusal came from the handoff check.
      EXPECT_EQ(current.error().variant(), Variant::UnsupportedPair);
    }
  }
}

TEST(PrecommitSampleReply, CarriesANativeRecordAndThePolicy) {
  // Builds the reply as JSON text with the bytes as decimal numbers. The schema is inserted
  // unquoted, so "2" becomes the number 2, and each policy byte is 7.
  auto reply = [](const Bytes& sample, std::size_t policy_size, const char* schema = "1") {
    std::string text = std::string("{\"schema\":") + schema + ",\"sample\":[";
    // std::to_string sees the byte as an integer, so 0x4E becomes "78" and not the letter N.
    for (std::size_t i = 0; i < sample.size(); ++i) text += (i ? "," : "") + std::to_string(sample[i]);
    text += "],\"policy\":[";
    for (std::size_t i = 0; i < policy_size; ++i) text += (i ? ",7" : "7");
    text += "]}";
    return Bytes(text.begin(), text.end());
  };
  auto good = check_precommit_sample_reply(reply(good_record(), 288));
  ASSERT_TRUE(good.ok()) << good.error().debug();
  EXPECT_EQ(good->record.word, 9u);
  EXPECT_EQ(good->policy, Bytes(288, 7));

  Bytes damaged = good_record();
  damaged[0] ^= 0xFF;  // the acknowledged binding's kind
  auto refused = check_precommit_sample_reply(reply(damaged, 288));
  ASSERT_FALSE(refused.ok());
  // The reply check must pass on the parser's own error, so the expected value comes from parsing
  // the same damaged bytes.
  EXPECT_EQ(refused.error(), parse_native_precommit_record(damaged).error());

  Bytes padded = reply(good_record(), 288);
  // Spaces go in before the closing brace, so the JSON stays valid and only its size is at fault.
  // A reply of 2,000 bytes gets 2,097 spaces and ends at 4,097, one byte over 4,096. The reply
  // must start out shorter than that limit, or the subtraction would wrap.
  padded.insert(padded.end() - 1, 4096 - padded.size() + 1, ' ');
  // One fault each: a policy one byte short, a sample one byte short, another schema, an object
  // without fields, and a reply one byte too long.
  const Bytes evidence[] = {reply(good_record(), 287), reply(Bytes(383, 0), 288),
                            reply(good_record(), 288, "2"), Bytes{'{', '}'}, padded};
  for (const Bytes& bad : evidence) {
    auto result = check_precommit_sample_reply(bad);
    ASSERT_FALSE(result.ok()) << bad.size();
    EXPECT_EQ(result.error(), MigrationError::plain(MigrationError::Variant::Evidence));
  }
}

}  // namespace
}  // namespace quorvan::migration
