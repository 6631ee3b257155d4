/*
 * Pins the JSON text of the store's records: exact bytes, key order, which members are left out
 * and what the readers refuse. Sample values go through write_record or write_selection, then are
 * compared with a spelled-out text or read back and compared with the original. A second route
 * rewrites written objects as arrays and checks that reading by position gives the same value. The
 * last test leaves JSON aside and checks which package paths and names are accepted.
 */
#include "quorvan_migration/records/store_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/slot_files.hpp"
#include "support/sample_records.hpp"

namespace quorvan::migration {
namespace {

using testing::digest;
using testing::id16;

// Spells count rising bytes as JSON, the way identifiers are written: id16(9) appears as
// numbers(9, 16), the values 9 to 24. The sum is a std::size_t and does not wrap at 255, so from +
// count has to stay at 256 or less to give byte values.
std::string numbers(std::uint8_t from, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    out += std::to_string(static_cast<unsigned>(from + i));
  }
  return out + "]";
}

std::string zeros(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

// The whole text is compared, so a moved key or an added space fails here. Absent backup and
// restart are written as null, but the first record's previous digest is 32 zeros.
TEST(StoreRecords, FirstJournalRecordIsWrittenByteExactly) {
  const std::string expected =
      "{\"schema\":1,\"transaction\":" + numbers(1, 16) +
      ",\"sequence\":1,\"boot\":" + numbers(2, 16) +
      ",\"phase\":\"quiesce\",\"origin\":\"fresh\",\"candidate\":" + numbers(3, 32) +
      ",\"backup\":null,\"previous\":" + zeros(32) +
      ",\"restart\":null,\"restart_count\":0,\"baseline_restored\":false}";
  EXPECT_EQ(write_record(testing::genesis_record()), expected);
}

TEST(StoreRecords, RemovalKeyAppearsOnlyWithAnIntent) {
  const std::string plain = write_record(testing::genesis_record());
  EXPECT_EQ(plain.find("\"removal\""), std::string::npos);
  const std::string removal = write_record(testing::pre_driver_uninstall_record());
  const auto at = removal.find(",\"removal\":{\"namespace\":" + numbers(50, 32));
  ASSERT_NE(at, std::string::npos);
  // Removal has to come after baseline_restored. If that key were missing, find would give npos,
  // the largest value, and this would fail too.
  EXPECT_LT(removal.find("\"baseline_restored\":false"), at);
}

// Two kinds of absence meet here: package, uninstall_boot and result are written as null, while an
// empty attempts list and a false unload_allowed give no key.
TEST(StoreRecords, RetirementWithNothingRecordedLeavesOutItsOmittedKeys) {
  Retirement t;
  EXPECT_EQ(
      write_record(t),
      "{\"package\":null,\"stage\":\"disable_pending\",\"uninstall_boot\":null,\"result\":null}");
  t.attempts = {UninstallAttempt{id16(9), std::nullopt}};
  t.unload_allowed = true;
  EXPECT_EQ(
      write_record(t),
      "{\"package\":null,\"stage\":\"disable_pending\",\"uninstall_boot\":null,\"result\":null,"
      "\"attempts\":[{\"boot\":" +
          numbers(9, 16) + ",\"result\":null}],\"unload_allowed\":true}");
}

TEST(StoreRecords, DrainWritesLifecycleOnlyWhenSet) {
  NativeDrainData n = testing::drain_unload_observed_record().removal->native_drain.value();
  n.retirement.reset();
  const std::string two = write_record(n);
  EXPECT_TRUE(two.ends_with(",\"interrupt_ms\":10,\"lifecycle\":1}")) << two;
  // Schema and lifecycle change together, and the zero lifecycle drops its key. The shorter text
  // must still read back equal, so the reader has to supply the zero.
  n.schema = 1;
  n.lifecycle.value = 0;
  const std::string one = write_record(n);
  EXPECT_TRUE(one.ends_with(",\"interrupt_ms\":10}")) << one;
  auto back = read_record<NativeDrainData>(one);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, n);
}

TEST(StoreRecords, MetaOfTheFirstEpochWritesParentAsNull) {
  Meta meta;
  meta.checkpoint = testing::genesis_record();
  const std::string text = write_record(meta);
  EXPECT_TRUE(text.ends_with(",\"parent\":null}")) << text;
  EXPECT_TRUE(text.starts_with(
      "{\"schema\":1,\"epoch\":0,\"slot\":0,\"original\":{\"transaction\":" + zeros(16)))
      << text;
}

TEST(StoreRecords, TextsEscapeOnlyQuotesBackslashesAndControls) {
  Package p;
  // The 12 counts bytes: seven from a to d, then 0x7f, 0x01, the newline and two UTF-8 bytes of
  // one letter. Slash, 0x7f and the UTF-8 bytes are written as they are; 0x01 takes the long
  // numeric escape and the newline the short one.
  p.original_inf = std::string("a\"b\\c/d\x7f\x01\n\xc3\xa9", 12);
  EXPECT_TRUE(write_record(p).starts_with(
      "{\"original_inf\":\"a\\\"b\\\\c/d\x7f\\u0001\\n\xc3\xa9\",\"published_inf\":\"\""));
  auto back = read_record<Package>(write_record(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->original_inf, p.original_inf);
}

// Every record written is read back as the same value, and writing is stable.
TEST(StoreRecords, RecordsReadBackAsWritten) {
  const Journal records[] = {testing::genesis_record(), testing::pre_driver_uninstall_record(),
                             testing::drain_unload_observed_record()};
  for (const Journal& j : records) {
    const std::string text = write_record(j);
    auto back = read_record<Journal>(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, j);
    EXPECT_EQ(write_record(*back), text);
  }
  Anchor anchor;
  anchor.installation = id16(4);
  anchor.parent = DirectoryId{7, id16(5)};
  anchor.root = DirectoryId{7, id16(6)};
  anchor.file = DirectoryId{7, id16(7)};
  anchor.expected = Expected{id16(1), digest(3), digest(8)};
  anchor.initial = testing::genesis_record();
  // The envelope's digest is a plain pattern, not the hash of the value. The parser hands it back
  // as stored, so an ok result does not say that digest and value belong together.
  auto envelope = parse_anchor_envelope_json(write_record(Envelope<Anchor>{anchor, digest(9)}));
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->value, anchor);
  EXPECT_EQ(envelope->sha256, digest(9));

  Meta meta;
  meta.epoch = 3;
  meta.slot = 1;
  meta.checkpoint = testing::pre_driver_uninstall_record();
  meta.parent = Parent{2, 0, 1, digest(1), 4, digest(2)};
  auto meta_back = parse_meta_envelope_json(write_record(Envelope<Meta>{meta, digest(5)}));
  ASSERT_TRUE(meta_back.ok());
  EXPECT_EQ(meta_back->value, meta);
  Selector selector{1, 3, 1, digest(6)};
  auto selector_back =
      parse_envelope_json(write_record(Envelope<Selector>{selector, digest(7)}) + " \n");
  ASSERT_TRUE(selector_back.ok());
  EXPECT_EQ(selector_back->value, selector);
}

// The compact JSON a writer gave, with every object turned into the array of its values in the
// order written.
std::string as_arrays(std::string_view text, std::size_t& at) {
  // Each call turns the one value that starts at `at` and leaves `at` just past it, which is how
  // the caller finds the next comma or closing sign. {"a":1,"b":{"c":"x"}} becomes [1,["x"]]. The
  // loops look only for the closing sign, so the text must be complete, compact JSON.
  std::string out;
  const char c = text[at];
  if (c == '{' || c == '[') {
    out += '[';
    ++at;
    bool first = true;
    while (text[at] != (c == '{' ? '}' : ']')) {
      if (!first) ++at;  // the comma
      if (text[at] == (c == '{' ? '}' : ']')) break;
      if (c == '{') {
        // The search starts inside the key, so the first quote followed by a colon is the key's
        // own end, and colons in the value play no part.
        at = text.find("\":", at + 1) + 2;  // past the key and its colon
      }
      if (!first) out += ',';
      out += as_arrays(text, at);
      first = false;
    }
    ++at;
    return out + ']';
  }
  if (c == '"') {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // Quotes and escapes are copied unchanged.
    std::size_t end = at + 1;
    while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out = std::string(text.substr(at, end + 1 - at));
    at = end + 1;
    return out;
  }
  std::size_t end = at;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
  out = std::string(text.substr(at, end - at));
  at = end;
  return out;
}
std::string as_arrays(std::string_view text) {
  std::size_t at = 0;
  return as_arrays(text, at);
}

// What the store's writers write reads back in the array form too, wherever the members they
// leave out stand at the end of their record (a removal's driver evidence leaves out members
// before others, so it has no array form by position).
TEST(StoreRecords, WrittenRecordsReadBackInTheArrayForm) {
  const Journal journals[] = {testing::genesis_record()};
  for (const Journal& j : journals) {
    const std::string arrays = as_arrays(write_record(j));
    // Makes sure the array form is what gets read; the reader takes the object form too and would
    // pass either way.
    ASSERT_EQ(arrays.front(), '[') << arrays;
    auto back = read_record<Journal>(arrays);
    ASSERT_TRUE(back.ok()) << arrays << ": " << back.error().text_with_path();
    EXPECT_EQ(*back, j);
  }
  Meta meta;
  meta.epoch = 3;
  meta.slot = 1;
  meta.checkpoint = testing::genesis_record();
  meta.parent = Parent{2, 0, 1, digest(1), 4, digest(2)};
  auto cell = encode_checkpoint_cell(meta);
  ASSERT_TRUE(cell.ok());
  auto meta_back = read_meta_cell(as_arrays(*cell));
  ASSERT_TRUE(meta_back.ok()) << as_arrays(*cell);
  EXPECT_EQ(*meta_back, meta);
  auto selector = derive_selector(meta);
  ASSERT_TRUE(selector.ok());
  auto selector_cell = encode_checkpoint_cell(*selector);
  ASSERT_TRUE(selector_cell.ok());
  auto selector_back = read_selector_cell(as_arrays(*selector_cell));
  ASSERT_TRUE(selector_back.ok());
  EXPECT_EQ(*selector_back, *selector);
  auto entry = encode_journal_entry(testing::genesis_record());
  ASSERT_TRUE(entry.ok());
  auto entry_back =
      parse_journal_entry(as_arrays(*entry), testing::genesis_record().transaction, 1);
  ASSERT_TRUE(entry_back.ok()) << as_arrays(*entry);
  EXPECT_EQ(*entry_back, testing::genesis_record());
}

// Walks each enumeration from 0 to a named last value, so the values must be contiguous and a
// value added after that name is not covered until the bound moves. Two values written under one
// name would fail, as one would read back as the other.
TEST(StoreRecords, EveryEnumerationNameReadsBack) {
  for (int p = 0; p <= static_cast<int>(JournalPhase::removed); ++p) {
    // Only the phase changes and the rest stays that of the genesis record, so reading must not
    // tie a phase to other members.
    Journal j = testing::genesis_record();
    j.phase = static_cast<JournalPhase>(p);
    auto back = read_record<Journal>(write_record(j));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->phase, j.phase);
  }
  for (int o = 0; o <= static_cast<int>(JournalOrigin::unknown); ++o) {
    Journal j = testing::genesis_record();
    j.origin = static_cast<JournalOrigin>(o);
    auto back = read_record<Journal>(write_record(j));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->origin, j.origin);
  }
  for (int s = 0; s <= static_cast<int>(RetirementStage::driver_unload_observed); ++s) {
    Retirement t;
    t.stage = static_cast<RetirementStage>(s);
    auto back = read_record<Retirement>(write_record(t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->stage, t.stage);
  }
}

// Each edit of a good written selector makes the reader refuse it.
TEST(StoreRecords, ReadersRefuseWhatWasNotWritten) {
  const std::string good =
      write_record(Envelope<Selector>{Selector{1, 2, 0, digest(1)}, digest(2)});
  ASSERT_TRUE(parse_envelope_json(good).ok());
  // Each pair replaces the first match of its left text. digest(1) starts with 1, so dropping that
  // byte leaves 31 and doubling it makes 33.
  const std::pair<std::string, std::string> edits[] = {
      {"\"slot\":0", "\"slot\":0,\"extra\":1"},  // unknown key
      {"\"slot\":0", "\"slot\":0,\"slot\":0"},   // repeated key
      {"\"slot\":0,", ""},                       // missing key
      {"\"meta\":[1,", "\"meta\":[256,"},        // byte above 255
      {"\"meta\":[1,", "\"meta\":["},            // 31 bytes
      {"\"meta\":[1,", "\"meta\":[1,1,"},        // 33 bytes
      {"\"epoch\":2", "\"epoch\":-2"},           // signed number
      {"{\"value\":{", "[{"},                    // array form
  };
  for (const auto& [from, to] : edits) {
    std::string text = good;
    // An edit that no longer matches the written text stops the test here; otherwise replace would
    // throw on npos.
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    auto read = parse_envelope_json(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().variant(), MigrationError::Variant::Journal);
  }
  EXPECT_FALSE(parse_envelope_json(good + "x").ok());
  EXPECT_FALSE(read_record<Journal>([] {
                 std::string t = write_record(testing::genesis_record());
                 // Enumeration names are matched by case. The 9 is the length of quiesce with its
                 // two quotes.
                 t.replace(t.find("\"quiesce\""), 9, "\"Quiesce\"");
                 return t;
               }())
                   .ok());
}

TEST(StoreRecords, SelectionWriterRefusesBrokenValues) {
  const Selection good{1, id16(1), 1, 1, id16(2), digest(3), digest(4)};
  ASSERT_TRUE(write_selection(good).ok());
  auto back = parse_selection_json(*write_selection(good));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, good);
  // Each edit breaks one member of a fresh copy: schema 2, sequence 0 and slot 2 are out of range,
  // and a zeroed identifier or digest is refused.
  const std::function<void(Selection&)> breaks[] = {
      [](Selection& s) { s.schema = 2; },   [](Selection& s) { s.installation = {}; },
      [](Selection& s) { s.sequence = 0; }, [](Selection& s) { s.slot = 2; },
      [](Selection& s) { s.request = {}; }, [](Selection& s) { s.leaf = {}; },
      [](Selection& s) { s.record = {}; },
  };
  for (const auto& edit : breaks) {
    Selection s = good;
    edit(s);
    auto written = write_selection(s);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), MigrationError::Binding);
  }
  auto unreadable = parse_selection_json("{}");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), MigrationError::Evidence);
}

TEST(StoreRecords, PackageIdentityRules) {
  ASSERT_TRUE(check_driver_package_identity(testing::sample_package()).ok());
  // Letter case does not matter in the file name, the drive or oem. A path may start with a drive
  // or with a slash, and a published number of one or ten digits passes.
  const std::function<void(Package&)> accepted[] = {
      [](Package& p) { p.original_inf = "c:\\x\\QUORVANWFPV1GEN2.INF"; },
      [](Package& p) { p.published_inf = "OEM0.INF"; },
      [](Package& p) { p.original_inf = "/root/Windows/DriverStore/x/QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.published_inf = "oem1234567890.inf"; },
  };
  for (const auto& edit : accepted) {
    Package p = testing::sample_package();
    edit(p);
    EXPECT_TRUE(check_driver_package_identity(p).ok()) << p.original_inf << " " << p.published_inf;
  }
  // These mark the limits: a path has to be absolute, keep to one kind of separator and have no
  // single or double dot as a step, and the file name must be a whole component. A published name
  // is oem, digits and .inf with nothing else, and 11 digits are one too many.
  const std::function<void(Package&)> refused[] = {
      [](Package& p) { p.original_inf = "Drivers\\x\\QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = "C:\\Drivers\\..\\QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = "C:\\Drivers\\.\\QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = "C:\\Drivers/x\\QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = "C:\\Drivers\\xQuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = "CC\\x\\QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = "/root/Windows/../x/QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = "/root/Windows\\DriverStore/QuorvanWfpV1Gen2.inf"; },
      [](Package& p) { p.original_inf = std::string("C:\\D\\\0\\QuorvanWfpV1Gen2.inf", 26); },
      [](Package& p) {
        // The parts add up to 3 + 32745 + 21 = 32769 characters, which is too long.
        p.original_inf = "C:\\" + std::string(32745, 'a') + "\\QuorvanWfpV1Gen2.inf";
      },
      [](Package& p) { p.published_inf = "oem.inf"; },
      [](Package& p) { p.published_inf = "oem12345678901.inf"; },
      [](Package& p) { p.published_inf = "oem1a.inf"; },
      [](Package& p) { p.published_inf = "xoem1.inf"; },
      [](Package& p) { p.artifacts[1] = {}; },
  };
  for (const auto& edit : refused) {
    Package p = testing::sample_package();
    edit(p);
    auto checked = check_driver_package_identity(p);
    ASSERT_FALSE(checked.ok()) << p.original_inf.substr(0, 60) << " " << p.published_inf;
    EXPECT_EQ(checked.error(), MigrationError::Binding);
  }
}

}  // namespace
}  // namespace quorvan::migration
