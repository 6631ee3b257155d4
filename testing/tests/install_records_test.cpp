// The install library's records as the probe program reads them: a good document of each,
// mutations every record must refuse (or, for the catalogue records, skip), and the refusals each
// record adds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/wire/wire_records.hpp"

namespace quorvan::testing {
namespace {

// Builds a JSON array of n equal numbers, so bytes(3) is [7,7,7] and bytes(0) is []. The comma
// goes before each element but the first, which leaves no trailing comma for a reader to refuse.
// The lengths matter to the tests: bytes(31) and bytes(33) are one short of and one past a 32-byte
// field.
std::string bytes(std::size_t n, int value = 7) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}
// The well-formed byte arrays used throughout. These strings and the documents below are
// namespace-scope constants initialised in the order they are written, so a document must stand
// after each one it is joined from; placed earlier, it would copy a string not yet constructed.
const std::string A16 = bytes(16), A32 = bytes(32), Z32 = bytes(32, 0);
// Stands wherever a record nests a directory or file identity. It has two members, so the same
// identity in array form is [1,[7,...]], and [1] alone is refused with length 1.
const std::string DIR = R"({"volume":1,"file":)" + A16 + "}";
// Three members, none of which may be left off the array form. It is nested as "original" in the
// Meta document and as "expected" in the Anchor document.
const std::string EXPECTED =
    R"({"transaction":)" + A16 + R"(,"candidate":)" + A32 + R"(,"genesis":)" + A32 + "}";
// Twelve members; the optional thirteenth, "removal", is left out here and added where the array
// form is tested. Several tests edit this text by searching for spellings such as "quiesce" in
// quotes or "restart_count":0, so a changed value or an added blank here means changing those
// searches and their hand-counted lengths too.
const std::string JOURNAL = R"({"schema":1,"transaction":)" + A16 + R"(,"sequence":1,"boot":)" +
                            A16 + R"(,"phase":"quiesce","origin":"fresh","candidate":)" + A32 +
                            R"(,"backup":null,"previous":)" + Z32 +
                            R"(,"restart":null,"restart_count":0,"baseline_restored":false})";
// The four-member binding of a transaction, read as "Binding" and nested in the completion
// request. The five-member enrollment binding below is a different layout, though the "Issued"
// record's refusal also calls that one Binding.
const std::string BINDING =
    R"({"transaction":)" + A16 + R"(,"sequence":1,"boot":)" + A16 + R"(,"candidate":)" + A32 + "}";
// The smallest object that reads: its other six members are left out. An array cannot skip members
// in the middle like this, so its shortest form still needs four values, with nulls in the places
// before and after the stage.
const std::string RETIREMENT = R"({"stage":"disable_pending"})";
// Five members, nested whole in the issued, sealed and challenge documents. Tests find this exact
// text inside ISSUED and replace it, so it has to be joined in there unchanged.
const std::string ENROLLMENT_BINDING =
    R"({"account":"acct_0123456789abcdef0123456789abcdef","device":"d","registered_device":"r","installation":)" +
    A16 + R"(,"generation":1})";
// Holds the enrollment binding as a nested object, which lets a test damage only that inner part
// and see which name the refusal gives the inner record.
const std::string ISSUED = R"({"schema":1,"binding":)" + ENROLLMENT_BINDING + R"(,"request":)" +
                           A16 + R"(,"leaf_sha256":)" + A32 + R"(,"ca_sha256":)" + A32 +
                           R"(,"not_before":0,"expires_at":1,"certificate_pem":"c"})";
// The two null members are optional: the same object without "previous" and "replace_installation"
// also reads. The array form needs all five values.
const std::string BEGIN = R"({"request":)" + A16 + R"(,"installation":)" + A16 +
                          R"(,"csr_pem":"x","previous":null,"replace_installation":null})";
const std::string AUTHORITY =
    R"({"baseline":"b","key_id":"k","public_key":)" + A32 +
    R"(,"minimum_sequence":1,"maximum_lifetime_seconds":60,"service_ca_sha256":)" + A32 +
    R"(,"permit_sha256":)" + A32 + "}";
// Carries the optional "signer". Without it the object still reads, but an array of the three
// remaining values is refused, because an array has to hold a null in that place.
const std::string MEMBER =
    R"({"name":"QuorvanRecovery.exe","bytes":1,"sha256":)" + A32 + R"(,"signer":)" + A32 + "}";
const std::string CHALLENGE = R"({"schema":1,"installation":)" + A16 + R"(,"transaction":)" + A16 +
                              R"(,"candidate":)" + A32 + R"(,"boot":)" + A16 + R"(,"nonce":)" +
                              A16 + "}";
// The value "b" of the bearer is what the escape tests replace. Their search includes both quotes,
// so it passes over the key "bearer" and lands on the value; another member with the value "b"
// before it would be edited instead.
const std::string WIRE =
    R"({"schema":1,"account":"acct_x","installation_public_key":"p","installation_private_key":"q","bearer":"b","connect_assertion":"c"})";
const std::string REQUEST = R"({"schema":1,"installation":)" + A16 + R"(,"binding":)" + BINDING +
                            R"(,"nonce":)" + A16 + "}";
// The null inside callout_flags shows that single flags may be null, while a null in place of the
// whole list is refused. The array form of this record has six places, the first two of which
// accept null and are simply left out of this object.
const std::string OBSERVED =
    R"({"callout_flags":[null,17],"filters":0,"contexts":0,"security":["O:SY"]})";
const std::string CATALOGUE =
    R"({"updated_at":0,"version":0,"games":[{"id":"i","slug":"s","display_name":"d","executables":[]}]})";
// The spellings "service":null and "approvals":[] are search targets, both 14 characters long: the
// nesting test puts deep arrays in the first and the array-form test puts an approval in the
// second.
const std::string CONFIGURATION =
    R"({"schema":1,"baseline":"b","sequence":1,"issued_at":0,"expires_at":1,"catalogue":)" +
    CATALOGUE + R"(,"service":null,"approvals":[]})";

// One readable document and the name it is read under. The tests on known names, on rewriting and
// on the frame all walk the same list of these, so a record added there is covered by each of them
// that applies.
struct Good {
  // The name decode_record looks up, prefix included. The prefix can change the rules:
  // "ProcessMatcher" and "install.ProcessMatcher" give different answers to the same deeply nested
  // text.
  const char* record;
  std::string text;
  // Set for the records that pass over members they do not know. It turns two cases of the frame
  // test from refused to accepted: the unknown key, and the capitalised key, which is itself an
  // unknown key because names are matched by case.
  bool skips_unknown = false;
};

// Each text must be an object with at least one member, start with its brace and end with its
// brace, without blanks around it, and its first key must begin with a lower-case letter. The
// frame test cuts and joins the texts by position, so RegisteredInstallation, for one, is listed
// with a member although {} would read too.
const std::vector<Good>& good_documents() {
  // Built at the first call and shared by later ones. Being local to the function, the list is
  // made while a test runs, when the string constants above are already initialised.
  static const std::vector<Good> goods = {
      {"install.Configuration", CONFIGURATION},
      {"GameApproval", R"({"slug":"s","compatibility_sha256":)" + A32 +
                           R"(,"destinations":{"kind":"dynamic_public_ip"}})"},
      {"GameCatalogResponse", CATALOGUE, true},
      {"GameCatalogEntry", R"({"id":"i","slug":"s","display_name":"d","executables":["a.exe"]})",
       true},
      {"install.ProcessMatcher", R"({"executable":"e.exe"})", true},
      {"GameArtwork", R"({"sha256":"x","width":1,"height":1,"bytes":1})", true},
      {"install.Authority", AUTHORITY},
      {"install.Envelope", R"({"key_id":"k","payload":"{}","signature":[]})"},
      {"StoreEnvelope.Meta", R"({"value":{"schema":1,"epoch":0,"slot":0,"original":)" + EXPECTED +
                                 R"(,"checkpoint":)" + JOURNAL + R"(,"parent":null},"sha256":)" +
                                 A32 + "}"},
      {"StoreEnvelope.Selector",
       R"({"value":{"schema":1,"epoch":0,"slot":0,"meta":)" + A32 + R"(},"sha256":)" + A32 + "}"},
      {"StoreEnvelope.Ready",
       R"({"value":{"schema":1,"anchor":)" + A32 + R"(},"sha256":)" + A32 + "}"},
      {"StoreEnvelope.Anchor", R"({"value":{"schema":1,"installation":)" + A16 + R"(,"parent":)" +
                                   DIR + R"(,"root":)" + DIR + R"(,"file":)" + DIR +
                                   R"(,"expected":)" + EXPECTED + R"(,"initial":)" + JOURNAL +
                                   R"(},"sha256":)" + A32 + "}"},
      {"JournalEnvelope", R"({"record":)" + JOURNAL + R"(,"sha256":)" + A32 + "}"},
      {"Journal", JOURNAL},
      {"Restart", R"({"previous_boot":)" + A16 + R"(,"resume":"verify_driver","count":1})"},
      {"Expected", EXPECTED},
      {"Binding", BINDING},
      {"RemovalIntent",
       R"({"namespace":)" + A32 + R"(,"attempt":)" + A16 +
           R"(,"generation":1,"previous_floor":0,"policy_floor":1,"intent_sequence":1,"boot":)" +
           A16 + "}"},
      {"Retirement", RETIREMENT},
      {"Package",
       R"({"original_inf":"QuorvanWfpV1Gen2.inf","published_inf":"oem3.inf","artifacts":[)" + A32 +
           "," + A32 + "," + A32 + "]}"},
      {"NativeResult", R"({"success":true,"error":0,"restart":false})"},
      {"UnloadEvidence", R"({"boot":)" + A16 + R"(,"waited_ms":5})"},
      {"UninstallAttempt", R"({"boot":)" + A16 + R"(,"result":null})"},
      {"NativeDrainData",
       R"({"schema":1,"installation":)" + A16 + R"(,"boot":)" + A16 + R"(,"driver":)" + A16 +
           R"(,"recovery_epoch":)" + A16 +
           R"(,"loader":1,"policy_floor":1,"generation":1,"original_intent_sequence":1,"interrupt_ms":0})"},
      {"PreDriverData", R"({"installation":)" + A16 + R"(,"boot":)" + A16 +
                            R"(,"original_intent_sequence":1,"retirement":)" + RETIREMENT + "}"},
      {"Meta", R"({"schema":1,"epoch":0,"slot":0,"original":)" + EXPECTED + R"(,"checkpoint":)" +
                   JOURNAL + R"(,"parent":null})"},
      {"install.Selector", R"({"schema":1,"epoch":0,"slot":0,"meta":)" + A32 + "}"},
      {"Parent", R"({"epoch":0,"slot":1,"base_sequence":1,"base_digest":)" + A32 +
                     R"(,"tail_sequence":1,"tail_digest":)" + A32 + "}"},
      {"DirectoryId", DIR},
      {"Anchor", R"({"schema":1,"installation":)" + A16 + R"(,"parent":)" + DIR + R"(,"root":)" +
                     DIR + R"(,"file":)" + DIR + R"(,"expected":)" + EXPECTED + R"(,"initial":)" +
                     JOURNAL + "}"},
      {"Ready", R"({"schema":1,"anchor":)" + A32 + "}"},
      {"ReservationRecord", R"({"schema":1,"candidate":)" + A32 + R"(,"transaction":)" + A16 +
                                R"(,"boot":)" + A16 + R"(,"directory":)" + DIR + R"(,"file":)" +
                                DIR + R"(,"owner":[1,1,0,0,0,0,0,5,18,0,0,0]})"},
      {"EnrollmentChallenge", R"({"schema":1,"binding":)" + ENROLLMENT_BINDING + R"(,"request":)" +
                                  A16 + R"(,"csr_sha256":)" + A32 + R"(,"nonce":)" + A32 +
                                  R"(,"server_key":)" + A32 + R"(,"expires_at":1})"},
      {"install.Issued", ISSUED},
      {"RegisteredInstallation", R"({"installation":)" + A16 + "}"},
      {"EnrollmentBinding", ENROLLMENT_BINDING},
      {"Registered", R"({"registered_device_id":""})"},
      {"Begin", BEGIN},
      {"Selection", R"({"schema":1,"installation":)" + A16 +
                        R"(,"sequence":1,"slot":0,"request":)" + A16 + R"(,"leaf":)" + A32 +
                        R"(,"record":)" + A32 + "}"},
      {"Sealed", R"({"schema":1,"binding":)" + ENROLLMENT_BINDING + R"(,"request":)" + BEGIN +
                     R"(,"key":"k","previous":null})"},
      {"Record", R"({"schema":1,"sealed":[1,2],"issued":)" + ISSUED + "}"},
      {"InstallRelease", R"({"schema":2,"authority":)" + AUTHORITY +
                             R"(,"client_version":"1.4.0","members":[)" + MEMBER + "]}"},
      {"Member", MEMBER},
      {"ClientTransaction",
       R"({"schema":1,"backup_id":"b","phase":"prepared","baseline_sha256":"h","old_version":"1.0.0","version":"1.0.1","old":{},"next":{}})"},
      {"InstallationChallenge", CHALLENGE},
      {"Wire", WIRE},
      {"Bound", R"({"challenge":)" + CHALLENGE + R"(,"authorization":)" + WIRE + "}"},
      {"Observation", R"({"schema":1,"sample":[1,2],"policy":[]})"},
      {"RuntimeCompletionRequest", REQUEST},
      {"RuntimeCompletionReply", R"({"request":)" + REQUEST + R"(,"native":[],"policy":[3]})"},
      {"install.BusyReply", R"({"request":)" + REQUEST + R"(,"scopes":0})"},
      {"ReclaimRequest", R"({"schema":"quorvan-admission-reclaim-request/1","installation":)" +
                             A16 + R"(,"candidate":)" + A32 + R"(,"boot":)" + A16 + "}"},
      {"Report",
       R"({"schema":"s","status":"reclaimed","step":"","operation":"","code":0,"changed":false,"seen":)" +
           OBSERVED + "}"},
      {"Observed", OBSERVED},
  };
  return goods;
}

// Keeps the tables short. The caller has to look at known_record as well as ok, since a misspelt
// record name is a mistake in the test and not a refusal of the text.
DecodeOutcome read(const std::string& record, const std::string& text) {
  return decode_record(record, text);
}

// The first member of an object document, with its value: `"key":value`.
std::string first_member(const std::string& text) {
  // Counts the containers opened inside the object. The scan starts at index 1, past the object's
  // own brace, so depth 0 means directly between its members.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // Without this the rest of the text would be read with inside and outside swapped.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      // Commas and brackets within a string are text, not structure, so a value such as "{}" must
      // not move the depth or end the member.
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      // A closing brace at depth 0 is the object's own, so the object has one member, as
      // {"registered_device_id":""} has. The cut leaves out both braces; for {} it is empty.
      if (depth == 0) return text.substr(1, i - 1);
      --depth;
    }
    // For {"schema":1,"anchor":[7]} the comma stands at index 11, and the ten characters from
    // index 1 are "schema":1. The commas of a nested array are passed over because the depth is
    // then at least 1.
    if (c == ',' && depth == 0) return text.substr(1, i - 1);
  }
  // Reached when the text ends before its first member does. The frame test asserts that the
  // member is not empty, so such a document stops it instead of producing meaningless cases.
  return {};
}

// The values of an object document's top-level members, in their order.
std::vector<std::string> member_values(const std::string& text) {
  // Keeps each value as its exact source text, nested containers included, so the values can be
  // joined again into an array. From {"volume":1,"file":[7,7]} come 1 and [7,7].
  std::vector<std::string> values;
  std::size_t depth = 0;
  bool in_string = false;
  // Where the current value starts, with 0 for none yet. Index 0 can serve as that mark because it
  // always holds the opening brace, so no value begins there.
  std::size_t value_at = 0;
  // Runs up to and including the last character, because the closing brace is what ends the last
  // value.
  for (std::size_t i = 1; i + 1 < text.size() + 1; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    // Only a colon between a top-level key and its value opens a value. Colons of nested objects
    // have a depth above 0, and those in strings, as in "O:SY", never get this far.
    if (c == ':' && depth == 0 && value_at == 0) value_at = i + 1;
    if (c == '[' || c == '{') ++depth;
    // Closes a nested container and goes straight on. Without the continue, a nested brace that
    // brings the depth back to 0 would also meet the test below and push its value, and the comma
    // after it would then push a second, wrong one.
    if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      continue;
    }
    // A comma or the object's own brace ends the value. Resetting the start lets the next key's
    // colon open the next value.
    if ((c == ',' || c == '}') && depth == 0) {
      values.push_back(text.substr(value_at, i - value_at));
      value_at = 0;
    }
  }
  return values;
}

// Joins the first count values into an array, so a smaller count gives the record cut short at its
// tail: with the values 1 and [7], a count of 1 gives [1]. The count must not exceed the number of
// values, as the indexing is not checked.
std::string array_of(const std::vector<std::string>& values, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// Ties the list of good documents to the reader: each name must be among known_records() and each
// text must read as it stands. The other tests change these same texts, so their refusals mean
// something only while this one passes.
TEST(InstallRecords, EveryRecordIsKnownAndReadsItsGoodDocument) {
  auto names = known_records();
  for (const auto& good : good_documents()) {
    EXPECT_NE(std::find(names.begin(), names.end(), good.record), names.end()) << good.record;
    auto outcome = read(good.record, good.text);
    // Stops the test instead of going on, because for a name the reader does not know, the result
    // and its error text say nothing about the document.
    ASSERT_TRUE(outcome.known_record) << good.record;
    EXPECT_TRUE(outcome.ok) << good.record << ": " << outcome.error_text;
  }
}

// Each record the install side writes is written as it reads, and reads back unchanged, in its
// object form and in its array form.
TEST(InstallRecords, EveryWrittenRecordReadsBackAsWritten) {
  // Not every record that can be read is also written, so the good documents are filtered by this
  // list and the rest are passed over.
  const auto written_names = known_written_records();
  // Counts the records that were really rewritten, so that the check after the loop can tell a
  // thorough run from one that skipped everything.
  std::size_t tried = 0;
  for (const auto& good : good_documents()) {
    if (std::find(written_names.begin(), written_names.end(), good.record) ==
        written_names.end()) {
      continue;
    }
    ++tried;
    // The first rewrite brings the hand-written text into the writer's own form, which may differ
    // from it, for example where the document leaves optional members out. That is why the second
    // rewrite is compared with the first and not with the document.
    const auto once = rewrite_record(good.record, good.text);
    ASSERT_TRUE(once.ok) << good.record << ": " << once.text;
    const auto twice = rewrite_record(good.record, once.text);
    ASSERT_TRUE(twice.ok) << good.record << ": " << twice.text;
    EXPECT_EQ(twice.text, once.text) << good.record;
    EXPECT_TRUE(read(good.record, once.text).ok) << good.record << ": " << once.text;
    // Taken from the written text and not from the document, as an array is read by position and
    // needs a value for members the document may leave out. This also relies on the writer giving
    // the members in the order in which the array form reads them.
    const auto values = member_values(once.text);
    const std::string array = array_of(values, values.size());
    const auto from_array = rewrite_record(good.record, array);
    ASSERT_TRUE(from_array.ok) << good.record << " " << array << ": " << from_array.text;
    // Equal text shows that each value landed in the right member: two values of the same type in
    // swapped places would still read, but would be written back differently.
    EXPECT_EQ(from_array.text, once.text) << good.record;
  }
  // Guards against passing with nothing tested. If the two lists of names stopped matching, the
  // loop would skip its way through and no other check would fail.
  EXPECT_GE(tried, 20u);
}

// What the reading frame refuses or accepts around any record.
TEST(InstallRecords, TheFrameAndTheMemberRulesHoldForEveryRecord) {
  for (const auto& good : good_documents()) {
    const std::string& t = good.text;
    const std::string member = first_member(t);
    // The duplicate and capitalised cases are built from this member, so an empty one would make
    // them test something else.
    ASSERT_FALSE(member.empty()) << good.record;
    // The key with its quotes, such as "volume" from "volume":1. In it index 0 is the quote and
    // index 1 the first letter, which the capitalised case relies on.
    const std::string key = member.substr(0, member.find(':'));
    // One mutation of the document at hand: a label for the failure message, the changed text, and
    // the part of the error it must produce.
    struct Case {
      const char* what;
      std::string text;
      const char* refusal;  // null: accepted
    };
    // Here t.substr(1) is the document without its opening brace, so new members can be put in
    // front. For {"volume":1,...} the duplicate case gives {"volume":1,"volume":1,...} and the
    // capitalised one {"Volume":1,"volume":1,...}; the original member stays, so no missing field
    // can hide the refusal looked for. The NUL byte needs std::string(1, '\0'), because a literal
    // "\0" would append nothing.
    const Case cases[] = {
        {"blanks after", t + " \r\n\t", nullptr},
        {"a second value", t + t, "trailing characters"},
        {"a NUL byte", t + std::string(1, '\0'), "trailing characters"},
        {"an x", t + "x", "trailing characters"},
        {"a stray comma", t + ",", "trailing characters"},
        {"a byte-order mark", "\xEF\xBB\xBF" + t, "expected value"},
        {"empty", "", "EOF while parsing a value"},
        {"blanks only", "  ", "EOF while parsing a value"},
        {"the first key twice", "{" + member + "," + t.substr(1), "duplicate field"},
        {"an unknown key", R"({"zz_unknown":{"deep":[1,{"x":null}]},)" + t.substr(1),
         good.skips_unknown ? nullptr : "unknown field `zz_unknown`"},
        {"the first key capitalised",
         "{\"" + std::string(1, static_cast<char>(std::toupper(key[1]))) + key.substr(2) + ":" +
             member.substr(key.size() + 1) + "," + t.substr(1),
         good.skips_unknown ? nullptr : "unknown field"},
        {"a comma before the brace", t.substr(0, t.size() - 1) + ",}", "trailing comma"},
        {"a number", "7", "invalid type"},
        {"a text", "\"x\"", "invalid type"},
    };
    for (const auto& c : cases) {
      auto outcome = read(good.record, c.text);
      if (c.refusal == nullptr) {
        EXPECT_TRUE(outcome.ok) << good.record << " " << c.what << ": " << outcome.error_text;
      } else {
        EXPECT_FALSE(outcome.ok) << good.record << " " << c.what;
        // Looks for the expected words anywhere in the error, so the test fixes the reason for a
        // refusal but not the rest of the message. Checking only that reading failed would also
        // accept a refusal for some unrelated reason.
        EXPECT_NE(outcome.error_text.find(c.refusal), std::string::npos)
            << good.record << " " << c.what << ": " << outcome.error_text;
      }
    }
  }
}

// The refusals and readings each record's own fields add.
TEST(InstallRecords, EachRecordsOwnFieldRules) {
  // A row names its record itself, as these rules belong to single fields and do not hold for the
  // whole list of good documents.
  struct Case {
    const char* record;
    std::string text;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      // Values by type.
      {"Ready", R"({"schema":1,"anchor":)" + bytes(31) + "}", "invalid length 31"},
      {"Ready", R"({"schema":1,"anchor":)" + bytes(33) + "}", "trailing characters"},
      {"Ready", R"({"schema":1,"anchor":[256)" + bytes(31).substr(1) + "}", "invalid value"},
      {"Ready", R"({"schema":1,"anchor":")" + std::string(64, 'a') + "\"}", "invalid type"},
      {"Ready", R"({"schema":null,"anchor":)" + A32 + "}", "invalid type: null"},
      {"Ready", R"({"schema":4294967296,"anchor":)" + A32 + "}", "invalid value"},
      {"Ready", R"({"schema":1.0,"anchor":)" + A32 + "}", "invalid type"},
      {"Ready", R"({"schema":-1,"anchor":)" + A32 + "}", "invalid value"},
      {"Ready", R"({"schema":"1","anchor":)" + A32 + "}", "invalid type"},
      {"Ready", R"({"schema":0,"anchor":)" + A32 + "}", nullptr},
      {"Ready", R"({"\u0073chema":1,"anchor":)" + A32 + "}", nullptr},
      {"Ready", R"({"schema":1})", "missing field `anchor`"},
      // Choices.
      {"Journal",
       [] {
         // Each of these edits works on its own copy of the shared document. The 9 is the length
         // of "quiesce" with its quotes. If the searched text were gone, find would return npos
         // and replace would throw, so an edit that no longer fits cannot pass unnoticed. The
         // capital letter is the fault here, as "committed" in lower case is a known phase.
         auto t = JOURNAL;
         t.replace(t.find("\"quiesce\""), 9, "\"Committed\"");
         return t;
       }(),
       "unknown variant"},
      {"Journal",
       [] {
         // A phase is chosen by name only, so a number is refused by its type and not taken as a
         // position in the list of phases.
         auto t = JOURNAL;
         t.replace(t.find("\"quiesce\""), 9, "8");
         return t;
       }(),
       "invalid type"},
      {"Journal",
       [] {
         // The object form of a choice is allowed only with null as its content, so the known name
         // "committed" does not help when its value is 1.
         auto t = JOURNAL;
         t.replace(t.find("\"quiesce\""), 9, R"({"committed":1})");
         return t;
       }(),
       "invalid type"},
      {"Journal",
       [] {
         // Shows that "v03" is an accepted origin beside "fresh"; the 7 is the length of "fresh"
         // with its quotes.
         auto t = JOURNAL;
         t.replace(t.find("\"fresh\""), 7, "\"v03\"");
         return t;
       }(),
       nullptr},
      {"Journal",
       [] {
         // 256 is one more than a byte can hold, so it is refused as a value while its type is
         // right. The 17 covers the key, the colon and the single digit 0.
         auto t = JOURNAL;
         t.replace(t.find("\"restart_count\":0"), 17, "\"restart_count\":256");
         return t;
       }(),
       "invalid value"},
      {"Journal",
       [] {
         // Gives the transaction a null and hands its old array to a new key "x", which keeps the
         // text valid JSON. The null comes first and is the fault reported, before the unknown key
         // is reached.
         auto t = JOURNAL;
         t.replace(t.find("\"transaction\":"), 14, "\"transaction\":null,\"x\":");
         return t;
       }(),
       "invalid type: null"},
      {"Restart", R"({"previous_boot":)" + A16 + R"(,"resume":"verify_driver"})",
       "missing field `count`"},
      {"Restart", R"({"previous_boot":)" + A16 + R"(,"resume":"quiesce","count":1})",
       "unknown variant"},
      // Optional members: null or left out is absent; required ones refuse null.
      {"Member", R"({"name":"a","bytes":1,"sha256":)" + A32 + "}", nullptr},
      {"Member", R"(["a",1,)" + A32 + ",null]", nullptr},
      {"Member", R"(["a",1,)" + A32 + "]", "invalid length 3"},
      {"Member", R"({"name":"a","bytes":1,"sha256":)" + A32 + R"(,"signer":null,"path":"x"})",
       "unknown field `path`"},
      {"RegisteredInstallation", "{}", nullptr},
      {"RegisteredInstallation", R"({"installation":null})", nullptr},
      {"EnrollmentChallenge",
       R"({"schema":1,"binding":)" + ENROLLMENT_BINDING + R"(,"request":)" + A16 +
           R"(,"csr_sha256":)" + A32 + R"(,"nonce":)" + A32 + R"(,"server_key":)" + A32 +
           R"(,"expires_at":1.7e9})",
       "invalid type"},
      // Read as the enrollment reads it: a challenge only as an object.
      {"EnrollmentChallenge",
       "[1," + ENROLLMENT_BINDING + "," + A16 + "," + A32 + ",null,null," + A32 + "," + A32 + ",1]",
       "invalid type: sequence"},
      {"Registered", R"([""])", nullptr},
      {"Registered", "[]", "invalid length 0"},
      {"Registered", R"(["",""])", "trailing characters"},
      {"Registered", "{}", "missing field `registered_device_id`"},
      // Array forms.
      {"StoreEnvelope.Ready", R"([{"schema":1,"anchor":)" + A32 + "}]", "invalid"},
      {"StoreEnvelope.Ready", R"({"value":{"schema":1,"anchor":)" + A32 + R"(},"sha256":null})",
       "invalid type: null"},
      {"StoreEnvelope.Selector",
       R"({"value":{"schema":1,"anchor":)" + A32 + R"(},"sha256":)" + A32 + "}",
       "unknown field `anchor`"},
      {"ReservationRecord",
       R"({"schema":1,"candidate":)" + A32 + R"(,"transaction":)" + A16 + R"(,"boot":)" + A16 +
           R"(,"directory":)" + DIR + R"(,"file":)" + DIR + R"(,"owner":[]})",
       nullptr},
      {"ReservationRecord",
       R"({"schema":1,"candidate":)" + A16 + R"(,"transaction":)" + A16 + R"(,"boot":)" + A16 +
           R"(,"directory":)" + DIR + R"(,"file":)" + DIR + R"(,"owner":[]})",
       "invalid length 16"},
      {"ReservationRecord",
       R"({"schema":1,"candidate":)" + A32 + R"(,"transaction":)" + A16 + R"(,"boot":)" + A16 +
           R"(,"directory":)" + DIR + R"(,"file":)" + DIR + R"(,"owner":"O:SY"})",
       "invalid type"},
      {"ReservationRecord", "[1," + A32 + "," + A16 + "," + A16 + "," + DIR + "," + DIR + ",[]]",
       nullptr},
      {"install.BusyReply", "[" + REQUEST + ",3]", nullptr},
      {"install.BusyReply", "[" + REQUEST + ",-1]", "invalid value"},
      {"install.BusyReply", "[" + REQUEST + ",1.5]", "invalid type"},
      {"RuntimeCompletionReply", R"({"request":)" + REQUEST + R"(,"native":[],"policy":[],"x":1})",
       "unknown field"},
      {"Observed",
       R"({"sublayer_weight":65536,"callout_flags":[],"filters":0,"contexts":0,"security":[]})",
       "invalid value"},
      {"Observed", R"({"callout_flags":null,"filters":0,"contexts":0,"security":[]})",
       "invalid type: null"},
      {"Observed", R"([null,null,[],0,0,[]])", nullptr},
      {"ReclaimRequest",
       R"({"schema":"s","installation":"00000000000000000000000000000000","candidate":)" + A32 +
           R"(,"boot":)" + A16 + "}",
       "invalid type"},
      {"Observation", R"({"schema":1,"sample":"AAEC","policy":[]})", "invalid type"},
      {"Observation", R"({"schema":2,"sample":[],"policy":[],"native":[]})",
       "unknown field `native`"},
      {"ClientTransaction",
       R"({"schema":1,"backup_id":"b","phase":"Committed","baseline_sha256":"h","old_version":"1","version":"2","old":{"Quorvan.exe":"a","Quorvan.exe":"b"},"next":{}})",
       nullptr},
      {"ClientTransaction",
       R"({"schema":1,"backup_id":"b","phase":"p","baseline_sha256":"h","old_version":"1","version":"2","old":[],"next":{}})",
       "invalid type"},
      {"ClientTransaction",
       R"({"schema":1,"backup_id":"b","phase":"p","baseline_sha256":"h","old_version":"1","version":"2","old":{"a":1},"next":{}})",
       "invalid type"},
      {"ClientTransaction",
       R"({"schema":1,"backup_id":"b","phase":"p","baseline_sha256":"h","old_version":"1","version":"2","old":{}})",
       "missing field `next`"},
      {"install.Envelope", R"({"key_id":"k","payload":{},"signature":[]})", "invalid type"},
      {"install.Envelope", R"(["k","{}"])", "invalid length 2"},
      {"install.Envelope", R"(["k","{}",[1]])", nullptr},
      // Texts that must stand without escapes.
      {"Wire",
       [] {
         // An escaped quote inside the bearer. The text is well-formed JSON, yet it is refused,
         // because this record takes its strings exactly as they stand in the input and cannot
         // hold one that must first be unescaped.
         auto t = WIRE;
         t.replace(t.find("\"b\""), 3, R"("a\"b")");
         return t;
       }(),
       "invalid type"},
      {"Wire",
       [] {
         // An escaped slash is refused for the same reason as the escaped quote, but with a
         // different message, so the two cases are kept apart.
         auto t = WIRE;
         t.replace(t.find("\"b\""), 3, R"("a\/b")");
         return t;
       }(),
       "expected a borrowed string"},
      {"Wire",
       [] {
         // A character outside ASCII written directly needs no unescaping, so it is accepted: the
         // rule is about escapes, not about which characters a text may hold.
         auto t = WIRE;
         t.replace(t.find("\"b\""), 3, "\"bé\"");
         return t;
       }(),
       nullptr},
      {"Bound",
       R"({"challenge":{"schema":1,"installation":)" + A16 + R"(,"transaction":)" + A16 +
           R"(,"candidate":)" + A32 + R"(,"boot":)" + A16 + R"(,"nonce":)" + bytes(15) +
           R"(},"authorization":)" + WIRE + "}",
       "invalid length 15"},
      {"Bound", R"({"challenge":)" + CHALLENGE + R"(,"authorization":)" + WIRE + R"(,"status":1})",
       "unknown field `status`"},
      // The reader checks types only: a selection its users refuse afterwards (slot 2, sequence
      // 0, an all-zero record) reads, and slot 256 is beyond the field's width.
      {"Selection", R"({"schema":1,"installation":)" + A16 + R"(,"sequence":1,"slot":2,"request":)" +
                        A16 + R"(,"leaf":)" + A32 + R"(,"record":)" + A32 + "}",
       nullptr},
      {"Selection", R"({"schema":1,"installation":)" + A16 + R"(,"sequence":0,"slot":0,"request":)" +
                        A16 + R"(,"leaf":)" + A32 + R"(,"record":)" + A32 + "}",
       nullptr},
      {"Selection", R"({"schema":1,"installation":)" + A16 + R"(,"sequence":1,"slot":0,"request":)" +
                        A16 + R"(,"leaf":)" + A32 + R"(,"record":)" + Z32 + "}",
       nullptr},
      {"Selection", R"({"schema":1,"installation":)" + A16 + R"(,"sequence":1,"slot":256,"request":)" +
                        A16 + R"(,"leaf":)" + A32 + R"(,"record":)" + A32 + "}",
       "invalid value"},
      // The driver's native marker: array form only, three elements.
      {"public-driver.native", R"([1,[91,49,93],{"success":true,"error":0,"restart":false}])",
       nullptr},
      {"public-driver.native", R"([1,[91,49,93]])", "invalid length 2"},
      {"public-driver.native", R"([1,[91,49,93],{"success":true,"error":0,"restart":false},1])",
       "trailing characters"},
      {"public-driver.native", R"({"version":1})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto outcome = read(c.record, c.text);
    // A misspelt record name in the table would fail to read as well, and could look like a
    // refusal; this stops the test at such a row.
    ASSERT_TRUE(outcome.known_record) << c.record;
    if (c.refusal == nullptr) {
      EXPECT_TRUE(outcome.ok) << c.record << " " << c.text << ": " << outcome.error_text;
    } else {
      EXPECT_FALSE(outcome.ok) << c.record << " " << c.text;
      EXPECT_NE(outcome.error_text.find(c.refusal), std::string::npos)
          << c.record << " " << c.text << ": " << outcome.error_text;
    }
  }
}

// Every install record in both forms: an object with all its members in declaration order reads,
// and so does the array of the same values; the array may leave out only its defaulted tail, a
// shorter one is refused with the count of the values it holds, and one more value is refused.
TEST(InstallRecords, EveryRecordReadsInItsArrayForm) {
  // Seven members, of which the last three may be left off the array: attempts, unload and
  // unload_allowed. The nulls for package, uninstall_boot and result are optional in an object but
  // have to keep their places in an array.
  const std::string retirement_full =
      R"({"package":null,"stage":"complete","uninstall_boot":null,"result":null,"attempts":[],"unload":null,"unload_allowed":false})";
  // Twelve members, with retirement and lifecycle as the tail that may be left off, so the
  // shortest array has ten values.
  const std::string drain_full =
      R"({"schema":2,"installation":)" + A16 + R"(,"boot":)" + A16 + R"(,"driver":)" + A16 +
      R"(,"recovery_epoch":)" + A16 +
      R"(,"loader":1,"policy_floor":1,"generation":1,"original_intent_sequence":1,"interrupt_ms":1,"retirement":null,"lifecycle":1})";
  // Nine members; native_drain and pre_driver_retirement form the optional tail, so seven values
  // are enough.
  const std::string removal_full = R"({"namespace":)" + A32 + R"(,"attempt":)" + A16 +
                                   R"(,"generation":1,"previous_floor":0,"policy_floor":1,"intent_sequence":1,"boot":)" +
                                   A16 + R"(,"native_drain":null,"pre_driver_retirement":null})";
  // Cuts off the closing brace of the journal and adds its optional last member, which makes
  // thirteen members, twelve of them required in the array form.
  const std::string journal_full =
      JOURNAL.substr(0, JOURNAL.size() - 1) + R"(,"removal":null})";
  // The members must be written in declaration order, because the test takes the values from the
  // object by position and gives the reader no names with them.
  struct Case {
    const char* record;
    std::string full;     // every member, in declaration order
    std::size_t fewest;   // the shortest array that reads
    // Kept apart from the lookup name because the two can differ: the StoreEnvelope records are
    // all refused as "StoreEnvelope", and install.Selector as "Selector".
    const char* name;     // as the refusals name the record
  };
  // A new row needs the full object, with its optional members, and the count of values up to the
  // last one an array must hold. For GameCatalogEntry that is 4 of 9: id, slug, display_name and
  // executables are required, and the five after them are the defaulted tail.
  const Case cases[] = {
      {"StoreEnvelope.Ready", R"({"value":{"schema":1,"anchor":)" + A32 + R"(},"sha256":)" + A32 + "}",
       2, "StoreEnvelope"},
      {"StoreEnvelope.Selector",
       R"({"value":{"schema":1,"epoch":0,"slot":0,"meta":)" + A32 + R"(},"sha256":)" + A32 + "}", 2,
       "StoreEnvelope"},
      {"JournalEnvelope", R"({"record":)" + JOURNAL + R"(,"sha256":)" + A32 + "}", 2,
       "JournalEnvelope"},
      {"Journal", journal_full, 12, "Journal"},
      {"Restart", R"({"previous_boot":)" + A16 + R"(,"resume":"verify_driver","count":1})", 3,
       "Restart"},
      {"Expected", EXPECTED, 3, "Expected"},
      {"Binding", BINDING, 4, "Binding"},
      {"RemovalIntent", removal_full, 7, "RemovalIntent"},
      {"Retirement", retirement_full, 4, "Retirement"},
      {"NativeDrainData", drain_full, 10, "NativeDrainData"},
      {"PreDriverData", R"({"installation":)" + A16 + R"(,"boot":)" + A16 +
                            R"(,"original_intent_sequence":1,"retirement":)" + RETIREMENT + "}",
       4, "PreDriverData"},
      {"Package",
       R"({"original_inf":"a.inf","published_inf":"oem3.inf","artifacts":[)" + A32 + "," + A32 +
           "," + A32 + "]}",
       3, "Package"},
      {"NativeResult", R"({"success":true,"error":0,"restart":false})", 3, "NativeResult"},
      {"UnloadEvidence", R"({"boot":)" + A16 + R"(,"waited_ms":5})", 2, "UnloadEvidence"},
      {"UninstallAttempt", R"({"boot":)" + A16 + R"(,"result":null})", 2, "UninstallAttempt"},
      {"Meta", R"({"schema":1,"epoch":0,"slot":0,"original":)" + EXPECTED + R"(,"checkpoint":)" +
                   JOURNAL + R"(,"parent":null})",
       6, "Meta"},
      {"install.Selector", R"({"schema":1,"epoch":0,"slot":0,"meta":)" + A32 + "}", 4, "Selector"},
      {"Parent", R"({"epoch":0,"slot":1,"base_sequence":1,"base_digest":)" + A32 +
                     R"(,"tail_sequence":1,"tail_digest":)" + A32 + "}",
       6, "Parent"},
      {"DirectoryId", DIR, 2, "DirectoryId"},
      {"Anchor", R"({"schema":1,"installation":)" + A16 + R"(,"parent":)" + DIR + R"(,"root":)" +
                     DIR + R"(,"file":)" + DIR + R"(,"expected":)" + EXPECTED + R"(,"initial":)" +
                     JOURNAL + "}",
       7, "Anchor"},
      {"Ready", R"({"schema":1,"anchor":)" + A32 + "}", 2, "Ready"},
      {"ReservationRecord", R"({"schema":1,"candidate":)" + A32 + R"(,"transaction":)" + A16 +
                                R"(,"boot":)" + A16 + R"(,"directory":)" + DIR + R"(,"file":)" +
                                DIR + R"(,"owner":[1,1,0,0,0,0,0,5,18,0,0,0]})",
       7, "ReservationRecord"},
      {"Selection", R"({"schema":1,"installation":)" + A16 +
                        R"(,"sequence":1,"slot":0,"request":)" + A16 + R"(,"leaf":)" + A32 +
                        R"(,"record":)" + A32 + "}",
       7, "Selection"},
      {"StoreEnvelope.Meta",
       R"({"value":{"schema":1,"epoch":0,"slot":0,"original":)" + EXPECTED + R"(,"checkpoint":)" +
           JOURNAL + R"(,"parent":null},"sha256":)" + A32 + "}",
       2, "StoreEnvelope"},
      {"StoreEnvelope.Anchor",
       R"({"value":{"schema":1,"installation":)" + A16 + R"(,"parent":)" + DIR + R"(,"root":)" +
           DIR + R"(,"file":)" + DIR + R"(,"expected":)" + EXPECTED + R"(,"initial":)" + JOURNAL +
           R"(},"sha256":)" + A32 + "}",
       2, "StoreEnvelope"},
      {"Sealed", R"({"schema":1,"binding":)" + ENROLLMENT_BINDING + R"(,"request":)" + BEGIN +
                     R"(,"key":"k","previous":null})",
       5, "Sealed"},
      {"Record", R"({"schema":1,"sealed":[1,2],"issued":)" + ISSUED + "}", 3, "Record"},
      {"Begin", BEGIN, 5, "Begin"},
      {"EnrollmentBinding", ENROLLMENT_BINDING, 5, "EnrollmentBinding"},
      {"GameApproval", R"({"slug":"s","compatibility_sha256":)" + A32 +
                           R"(,"destinations":{"kind":"dynamic_public_ip"}})",
       3, "GameApproval"},
      {"GameCatalogEntry",
       R"({"id":"i","slug":"s","display_name":"d","executables":["a.exe"],"process_matchers":[],"aliases":[],"default_region_id":null,"game_wide_exit":false,"art":null})",
       4, "GameCatalogEntry"},
  };
  for (const auto& c : cases) {
    auto object = read(c.record, c.full);
    EXPECT_TRUE(object.ok) << c.record << ": " << object.error_text;
    // The arrays below are all made from this one list, so the object and its array forms carry
    // the same values and only the form or the length differs.
    const auto values = member_values(c.full);
    const std::size_t n = values.size();
    auto whole = read(c.record, array_of(values, n));
    EXPECT_TRUE(whole.ok) << c.record << " " << array_of(values, n) << ": " << whole.error_text;
    auto shortest = read(c.record, array_of(values, c.fewest));
    EXPECT_TRUE(shortest.ok) << c.record << " " << c.fewest << ": " << shortest.error_text;
    // The refusal gives the number of values found and the full number of members, not the fewest
    // allowed. For the journal that is "invalid length 11, expected struct Journal with 13
    // elements", although 12 would have been enough.
    const std::string too_short = "invalid length " + std::to_string(c.fewest - 1) +
                                  ", expected struct " + c.name + " with " + std::to_string(n) +
                                  (n == 1 ? " element" : " elements");
    // One value fewer than the shortest array that was just read. Together the two checks fix the
    // limit exactly, so a member that became optional, or stopped being so, would fail one of
    // them.
    auto short_one = read(c.record, array_of(values, c.fewest - 1));
    EXPECT_FALSE(short_one.ok) << c.record;
    EXPECT_NE(short_one.error_text.find(too_short), std::string::npos)
        << c.record << ": " << short_one.error_text;
    // Adds one value after a complete record. The reader stops after its last member and expects
    // the closing bracket, so the extra value is reported as trailing characters and not by a
    // length.
    std::vector<std::string> more = values;
    more.push_back("null");
    auto one_more = read(c.record, array_of(more, n + 1));
    EXPECT_FALSE(one_more.ok) << c.record;
    EXPECT_NE(one_more.error_text.find("trailing characters"), std::string::npos)
        << c.record << ": " << one_more.error_text;
  }
}

// The refusals name each record as the install library's reading of it does, and the readers'
// choices, optional members and destinations follow their layouts.
TEST(InstallRecords, NamesChoicesAndDestinationsAsLaidOut) {
  // Replaces the first occurrence of a piece of the journal and takes the length from the piece
  // itself, so nothing has to be counted by hand. A piece that is not there makes replace throw.
  auto journal_with = [](const std::string& from, const std::string& to) {
    auto t = JOURNAL;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Same shape as in the tests above, but many of the refusals here include the name of the record
  // and its element count, so the wording of the error is under test as well.
  struct Case {
    const char* record;
    std::string text;
    const char* refusal;  // null: accepted
  };
  // A choice may be written as an object with one name and null. Two names are refused by their
  // count, and the name is still matched by case. Destinations written as an array start with the
  // kind, and what may follow depends on it: "exact" needs its list of sockets and nothing more,
  // while the dynamic kinds take no further value. An empty array is refused for the missing kind
  // and not for its length.
  const Case cases[] = {
      // A choice of names as {"name":null}.
      {"Journal", journal_with("\"quiesce\"", R"({"committed":null})"), nullptr},
      {"Journal", journal_with("\"fresh\"", R"({"fresh":null})"), nullptr},
      {"Journal", journal_with("\"quiesce\"", R"({"Committed":null})"), "unknown variant"},
      {"Journal", journal_with("\"quiesce\"", R"({"committed":null,"quiesce":null})"),
       "invalid length 2"},
      {"Retirement", R"({"stage":{"complete":null}})", nullptr},
      {"Restart", R"({"previous_boot":)" + A16 + R"(,"resume":{"clean_gen2":null},"count":1})",
       nullptr},
      // Records named as their layouts name them.
      {"DirectoryId", "null", "invalid type: null, expected struct DirectoryId"},
      {"Package", R"("record")", "invalid type: string \"record\", expected struct Package"},
      {"StoreEnvelope.Meta", "[]", "expected struct StoreEnvelope with 2 elements"},
      {"JournalEnvelope", "7", "expected struct JournalEnvelope"},
      {"install.Issued",
       [] {
         // Puts an array with one value where the five-member enrollment binding stood. The outer
         // record remains well-formed, so the refusal comes from the nested record and carries
         // that record's name.
         auto t = ISSUED;
         t.replace(t.find(ENROLLMENT_BINDING), ENROLLMENT_BINDING.size(), "[\"a\"]");
         return t;
       }(),
       "invalid length 1, expected struct EnrollmentBinding with 5 elements"},
      {"Issued",
       [] {
         // The same edit as above, read under the other name. Only the name in the refusal
         // differs, Binding in place of EnrollmentBinding, which shows that the two readings keep
         // their own names for the nested record.
         auto t = ISSUED;
         t.replace(t.find(ENROLLMENT_BINDING), ENROLLMENT_BINDING.size(), "[\"a\"]");
         return t;
       }(),
       "invalid length 1, expected struct Binding with 5 elements"},
      // An optional member given by position must be there: the count is of the values read.
      {"PhysicalRelayLink", R"(["fra1","ams1"])",
       "invalid length 2, expected struct PhysicalRelayLink with 5 elements"},
      // Optional members may be left out of an object; required ones may not.
      {"Begin", R"({"request":)" + A16 + R"(,"installation":)" + A16 + R"(,"csr_pem":"x"})",
       nullptr},
      {"GameCatalogEntry", R"({"slug":"s","display_name":"d","executables":[]})",
       "missing field `id`"},
      {"GameCatalogEntry", R"({"id":"i","slug":"s","executables":[]})",
       "missing field `display_name`"},
      {"GameCatalogEntry", R"({"id":"i","slug":"s","display_name":"d"})",
       "missing field `executables`"},
      // Destinations: the kinds in their declared order, the array form, no IPv6 zone.
      {"Destinations", R"({"kind":"any"})",
       "unknown variant `any`, expected one of `exact`, `dynamic_public_ipv4`, "
       "`dynamic_public_ipv6`, `dynamic_public_ip`"},
      {"Destinations", R"(["dynamic_public_ipv6"])", nullptr},
      {"Destinations", R"(["exact",["[fe80::1]:5","1.2.3.4:0"]])", nullptr},
      {"Destinations", R"(["exact"])", "invalid length"},
      {"Destinations", R"(["exact",[],1])", "invalid length"},
      {"Destinations", R"(["dynamic_public_ip",1])", "invalid length"},
      {"Destinations", "[]", "missing field `kind`"},
      {"Destinations", R"({"kind":"exact","sockets":["[fe80::1%2]:5"]})", "invalid value"},
      {"Destinations", R"({"kind":"exact","sockets":["[fe80::1]:5"]})", nullptr},
      // Nested records in their array form: the destinations of an approval, the approvals of a
      // configuration, the identities of a reservation.
      {"GameApproval",
       R"({"slug":"s","compatibility_sha256":)" + A32 + R"(,"destinations":["dynamic_public_ipv4"]})",
       nullptr},
      {"GameApproval",
       R"({"slug":"s","compatibility_sha256":)" + A32 + R"(,"destinations":["dynamic_public_ip",1]})",
       "invalid length"},
      {"install.Configuration",
       [] {
         // Fills the empty list with one approval in array form, whose last value is itself a
         // destination in array form. So the short forms must be accepted at two levels within a
         // configuration that is otherwise written as objects.
         auto t = CONFIGURATION;
         t.replace(t.find("\"approvals\":[]"), 14,
                   R"("approvals":[["s",)" + A32 + R"(,["dynamic_public_ipv6"]]])");
         return t;
       }(),
       nullptr},
      {"ReservationRecord",
       R"({"schema":1,"candidate":)" + A32 + R"(,"transaction":)" + A16 + R"(,"boot":)" + A16 +
           R"(,"directory":[1,)" + A16 + R"(],"file":[2,)" + A16 +
           R"(],"owner":[1,1,0,0,0,0,0,5,18,0,0,0]})",
       nullptr},
      {"ReservationRecord",
       R"({"schema":1,"candidate":)" + A32 + R"(,"transaction":)" + A16 + R"(,"boot":)" + A16 +
           R"(,"directory":[1],"file":[2,)" + A16 + R"(],"owner":[1,1,0,0,0,0,0,5,18,0,0,0]})",
       "invalid length 1, expected struct DirectoryId with 2 elements"},
  };
  for (const auto& c : cases) {
    auto outcome = read(c.record, c.text);
    // Also covers the names that appear in this table but not among the good documents, such as
    // Destinations, PhysicalRelayLink and Issued, which no earlier test has shown to be known.
    ASSERT_TRUE(outcome.known_record) << c.record;
    if (c.refusal == nullptr) {
      EXPECT_TRUE(outcome.ok) << c.record << " " << c.text << ": " << outcome.error_text;
    } else {
      EXPECT_FALSE(outcome.ok) << c.record << " " << c.text;
      EXPECT_NE(outcome.error_text.find(c.refusal), std::string::npos)
          << c.record << " " << c.text << ": " << outcome.error_text;
    }
  }
}

// 127 open containers with the configuration's own object counted are allowed, 128 are not;
// a skipped unknown value of a catalogue record does not count at all.
TEST(InstallRecords, NestingCountsReadValuesOnly) {
  // Makes that many arrays, one inside the other, with the innermost empty: nested(2) is [[]].
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Places the given JSON in the service member, which lies directly in the configuration's
  // object, so the total depth is the depth of the value plus one.
  auto configuration = [](const std::string& service) {
    auto t = CONFIGURATION;
    t.replace(t.find("\"service\":null"), 14, "\"service\":" + service);
    return t;
  };
  // 126 arrays and the configuration's object make 127 open containers, the deepest that is
  // accepted.
  auto at_limit = read("install.Configuration", configuration(nested(126)));
  EXPECT_TRUE(at_limit.ok) << at_limit.error_text;
  // One array more makes 128. Testing both sides of the limit catches a change by one in either
  // direction.
  auto over = read("install.Configuration", configuration(nested(127)));
  EXPECT_FALSE(over.ok);
  EXPECT_NE(over.error_text.find("recursion limit exceeded"), std::string::npos) << over.error_text;

  // 300 levels are far beyond the limit for values that are read. The unknown member stands first,
  // so the reader must also find its end correctly to go on to the members it needs.
  const std::string deep_unknown =
      R"({"zz":)" + nested(300) + R"(,"updated_at":0,"version":0,"games":[]})";
  auto skipped = read("GameCatalogResponse", deep_unknown);
  EXPECT_TRUE(skipped.ok) << skipped.error_text;
  // The route service's reading of a shared record counts the skipped value; the install
  // library's does not.
  const std::string deep_matcher = R"({"zz":)" + nested(200) + R"(,"executable":"e.exe"})";
  // 200 levels would be too many if counted and harmless if not, so this one text tells the two
  // readings of the matcher apart.
  EXPECT_FALSE(read("ProcessMatcher", deep_matcher).ok);
  auto install_rules = read("install.ProcessMatcher", deep_matcher);
  EXPECT_TRUE(install_rules.ok) << install_rules.error_text;
  // Skipping a value does not mean ignoring its syntax: the unknown member holds [1,}], where a
  // brace stands in place of an element, and the whole document is refused although its known
  // members are in order.
  auto malformed =
      read("GameCatalogResponse", R"({"zz":[1,}],"updated_at":0,"version":0,"games":[]})");
  EXPECT_FALSE(malformed.ok);
}

}  // namespace
}  // namespace quorvan::testing
