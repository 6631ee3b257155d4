/*
 * Pins the JSON that enrollment messages are written as and the strictness with which replies are
 * read. Byte arrays travel as lists of decimal numbers, so the expected texts are built from the
 * same fill values as the structures. The reader tests then alter a known good text in one place
 * and look at the result. Operation names are checked last, against the fixed set that has a path.
 */
#include "quorvan_enrollment/enrollment/enrollment_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/enrollment_fixture.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

// Gives the JSON list of one byte value repeated: bytes_text(3, 7) is "[7,7,7]", and a count of 0
// gives "[]".
std::string bytes_text(std::size_t count, int value) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Each array gets its own fill value, so two members written in each other's place would change
// the text. The previous digest stays unset, while the replacement is set, which covers both
// states of an optional member.
EnrollmentChallenge challenge() {
  EnrollmentChallenge c;
  c.schema = 1;
  c.binding = test::good_binding();
  c.request.fill(2);
  c.csr_sha256.fill(3);
  c.replace_installation = Id16{};
  c.replace_installation->fill(4);
  c.nonce.fill(5);
  c.server_key.fill(6);
  c.expires_at = 1'800'000'420;
  return c;
}

TEST(EnrollmentMessages, TheChallengeIsWrittenCompactWithNullForAnAbsentValueAndReadsBack) {
  const EnrollmentChallenge c = challenge();
  const std::string text = base::json::write_json(c);
  const std::string binding = base::json::write_json(c.binding);
  // The whole text is compared, so the order of the members, the absence of blanks and the written
  // null are all part of the contract.
  EXPECT_EQ(text, R"({"schema":1,"binding":)" + binding + R"(,"request":)" + bytes_text(16, 2) +
                      R"(,"csr_sha256":)" + bytes_text(32, 3) +
                      R"(,"previous":null,"replace_installation":)" + bytes_text(16, 4) +
                      R"(,"nonce":)" + bytes_text(32, 5) + R"(,"server_key":)" +
                      bytes_text(32, 6) + R"(,"expires_at":1800000420})");
  // JSON white space after the object is accepted; the table below shows that other trailing text
  // is not.
  auto back = read_enrollment_reply<EnrollmentChallenge>(text + " \n\t\r");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(base::json::write_json(*back), text);
  EXPECT_TRUE(same_binding(back->binding, c.binding));
}

TEST(EnrollmentMessages, ChallengeReaderTable) {
  const std::string good = base::json::write_json(challenge());
  const std::string replace = R"("replace_installation":)" + bytes_text(16, 4);
  // Replaces the first place where `from` occurs. The text must occur in the good challenge:
  // otherwise find gives npos and replace throws std::out_of_range, so a stale case cannot pass
  // unnoticed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // An optional member may be null or left out, but a present one needs its exact length: 32
  // numbers for the previous digest, so 31 or an empty list is refused, and 16 for the
  // replacement, so 17 is refused. An element must fit a byte, which makes 256 the first value too
  // large. Cases that remove a member take one comma with it, so the text stays valid JSON and the
  // refusal or acceptance is about the member alone.
  const std::vector<Case> cases = {
      {"one member more", with(R"(,"expires_at")", R"(,"extra":1,"expires_at")"), false},
      {"previous empty", with(R"("previous":null)", R"("previous":[])"), false},
      {"previous of 31", with(R"("previous":null)", R"("previous":)" + bytes_text(31, 1)), false},
      {"previous of 32", with(R"("previous":null)", R"("previous":)" + bytes_text(32, 1)), true},
      {"replacement of 17", with(replace, R"("replace_installation":)" + bytes_text(17, 4)),
       false},
      {"replacement left out", with("," + replace, ""), true},
      {"previous left out", with(R"("previous":null,)", ""), true},
      {"an element of 256", with(R"("request":[2,)", R"("request":[256,)"), false},
      {"a member twice", with(R"(,"expires_at")", R"(,"schema":1,"expires_at")"), false},
      {"text after the object", good + "x", false},
      {"nonce missing", with(R"("nonce":)" + bytes_text(32, 5) + ",", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_enrollment_reply<EnrollmentChallenge>(c.text);
    ASSERT_EQ(read.ok(), c.ok);
    if (!read.ok()) {
      // Malformed replies share one error, whichever rule they break.
      EXPECT_EQ(read.error(), MigrationError::Evidence);
    }
  }
  // The table looks only at success; this shows that a member left out reads as no value, not as
  // an array of zeros.
  auto left_out = read_enrollment_reply<EnrollmentChallenge>(with("," + replace, ""));
  ASSERT_TRUE(left_out.ok());
  EXPECT_FALSE(left_out->replace_installation.has_value());
}

TEST(EnrollmentMessages, BodiesAndRegistrationReplies) {
  FinishBody finish;
  finish.installation.fill(1);
  finish.proof.device_proof.fill(7);
  finish.proof.request.fill(2);
  finish.proof.tls_proof = {9, 8, 7};
  EXPECT_EQ(base::json::write_json(finish),
            R"({"installation":)" + bytes_text(16, 1) + R"(,"proof":{"device_proof":)" +
                bytes_text(32, 7) + R"(,"request":)" + bytes_text(16, 2) +
                R"(,"tls_proof":[9,8,7]}})");
  StatusBody status;
  status.installation.fill(1);
  status.leaf_sha256.fill(3);
  EXPECT_EQ(base::json::write_json(status), R"({"installation":)" + bytes_text(16, 1) +
                                                R"(,"leaf_sha256":)" + bytes_text(32, 3) + "}");

  // No installation can be told in two ways, by an empty object or by null, and both must read the
  // same.
  for (const std::string& none : {std::string("{}"), std::string(R"({"installation":null}  )"),
                                 std::string("{}\n")}) {
    auto read = read_enrollment_reply<RegisteredInstallation>(none);
    ASSERT_TRUE(read.ok()) << none;
    EXPECT_FALSE(read->installation.has_value());
  }
  auto held = read_enrollment_reply<RegisteredInstallation>(
      R"({"installation":)" + bytes_text(16, 0) + "}");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->installation.has_value());  // all zero is the flow's refusal, not the reader's
  // An empty list is a wrong length, not another way to say none.
  EXPECT_FALSE(read_enrollment_reply<RegisteredInstallation>(R"({"installation":[]})").ok());

  auto registered = read_enrollment_reply<Registered>(
      R"({"registered_device_id":"01234567-89ab-cdef-0123-456789abcdef"})");
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(registered->registered_device_id, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_FALSE(read_enrollment_reply<Registered>(R"({"registered_device_id":"x","more":1})").ok());
}

TEST(EnrollmentMessages, OnlyKnownOperationsHaveAPath) {
  for (std::string_view name : {"installation", "begin", "finish", "status", "revoke", "retire"}) {
    auto path = enrollment_operation_path(name);
    ASSERT_TRUE(path.ok()) << name;
    EXPECT_EQ(*path, "/v1/gen2/enrollment/" + std::string(name));
  }
  // Names are matched exactly: case, a trailing slash or a parent step is not normalised into a
  // known name.
  for (std::string_view name : {"", "Begin", "begin/", "../begin", "enroll"}) {
    EXPECT_FALSE(enrollment_operation_path(name).ok()) << name;
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
