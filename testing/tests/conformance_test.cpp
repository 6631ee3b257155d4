// Every reference case of the conformance files goes through the service's own readers, and a
// few also through the wire-probe program, so that the bytes of a real stream are exercised.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "support/wire_probe_run.hpp"
#include "testing/wire/wire_records.hpp"

namespace {

// Runs reference cases from JSON Lines files through decode_record and compares the results with
// what the files expect. load turns each line into a Case, and check_file decodes the cases in
// file order, matching either the whole error text or only its end. The last test sends two
// requests through the probe program and checks its printed line and exit code.
struct Case {
  std::string record;
  std::string input;
  std::string expect;  // "ok" or the exact error text
  bool suffix_only = false;
};

// Returns the first member with this key, or null when there is none. The pointer refers into v,
// so v has to outlive it, and v has to be an object.
const quorvan::base::json::Text* member_string(const quorvan::base::json::Value& v, std::string_view key) {
  for (const auto& m : *v.as_object()) {
    if (m.key == key) return m.value.as_string();
  }
  return nullptr;
}

// A file that cannot be opened yields no lines and so an empty list, which check_file reports.
std::vector<Case> load(const std::string& file) {
  std::ifstream in(std::string(QUORVAN_CONFORMANCE_DIR) + "/" + file);
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = quorvan::base::json::read_json<quorvan::base::json::Value>(line);
    EXPECT_TRUE(v.ok()) << line;
    // A line that does not parse has already failed the test; skipping it lets the remaining lines
    // still be checked. A fatal assertion cannot be used here because the function returns a
    // value.
    if (!v.ok()) continue;
    Case c;
    c.record = *member_string(*v, "record");
    c.input = *member_string(*v, "input");
    // `expect` wins when present; without it the line must carry `expect_suffix`, the closing part
    // of the error text.
    if (const auto* e = member_string(*v, "expect")) {
      c.expect = *e;
    } else {
      c.expect = *member_string(*v, "expect_suffix");
      c.suffix_only = true;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

void check_file(const std::string& file) {
  auto cases = load(file);
  // Without this, a missing or empty file would pass with nothing checked.
  ASSERT_FALSE(cases.empty()) << file;
  for (const auto& c : cases) {
    auto outcome = quorvan::testing::decode_record(c.record, c.input);
    ASSERT_TRUE(outcome.known_record) << c.record;
    if (c.expect == "ok") {
      EXPECT_TRUE(outcome.ok) << c.input << "\n  error: " << outcome.error_text;
      continue;
    }
    // A wrongly accepted input ends this file's run, since there is no error text to compare.
    ASSERT_FALSE(outcome.ok) << c.input;
    if (c.suffix_only) {
      EXPECT_TRUE(outcome.error_text.ends_with(c.expect))
          << c.input << "\n  got:  " << outcome.error_text << "\n  want: ..." << c.expect;
    } else {
      EXPECT_EQ(outcome.error_text, c.expect) << c.input;
    }
  }
}

TEST(Conformance, PipeRequests) {
  check_file("pipe-requests.jsonl");
}
TEST(Conformance, LocalCommands) {
  check_file("local-commands.jsonl");
}

TEST(WireProbe, PrintsOkOrTheErrorText) {
  int status = 0;
  EXPECT_EQ(
      quorvan::testing::run_wire_probe(
          "V1Gen2ClientRequest",
          R"({"request_id":7,"request":{"command":"status","data":{"selection_revision":1}}})",
          status),
      "ok\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The absence of `request` is known only at the closing brace, the 16th character.
  EXPECT_EQ(quorvan::testing::run_wire_probe("V1Gen2ClientRequest", R"({"request_id":7})", status),
            "missing field `request` at line 1 column 16\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
