/*
 * Exercises the readers for backend replies: the size bound on a body as it arrives, unpadded
 * base64url decoding, the endpoint permit and its carried ticket, and the registered device id.
 * Most tests run a table whose expected column holds either the good result or the exact refusal
 * text, so wording and the order of checks are both pinned. The outcome helpers reduce a result to
 * that one string.
 */
#include "api_types/backend/backend_replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"

namespace quorvan::api_types {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Gives "ok" or the refusal message, so one string column can hold both kinds of row. It drops the
// value, which is why tests that care about the value check it separately.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}
std::string outcome(const base::Status& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(ReplyBody, RefusesAsSoonAsTheBoundWouldPass) {
  // Each bound carries its byte limit and its own refusal text, so the same steps run for every
  // kind of reply.
  for (ReplyBound bound :
       {kProbeCatalogReplyBound, kInitialPlanReplyBound, kDestinationProbeReplyBound,
        kEndpointPermitReplyBound, kRegisteredDeviceReplyBound}) {
    ReplyBody body(bound);
    std::string half(bound.bytes / 2, 'x');
    ASSERT_TRUE(body.append(half));
    // Taking the remainder, not a second half, makes the sum hit the limit exactly even when the
    // limit is odd.
    ASSERT_TRUE(body.append(std::string(bound.bytes - half.size(), 'y')));
    EXPECT_EQ(body.text().size(), bound.bytes);
    // A full body still accepts an empty chunk, because the total does not grow.
    EXPECT_TRUE(body.append(""));

    ReplyBody over(bound);
    // One byte below the limit plus two more is one byte too many. The refused chunk is not cut to
    // fit, and the text collected before it is dropped as well.
    ASSERT_TRUE(over.append(std::string(bound.bytes - 1, 'x')));
    auto st = over.append("ab");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, bound.refusal);
    // Nothing more is taken once refused, not even an empty chunk.
    EXPECT_EQ(outcome(over.append("")), bound.refusal);
    EXPECT_TRUE(over.text().empty());
  }
}

TEST(Base64Url, DecodesOnlyTheUnpaddedUrlAlphabet) {
  struct Case {
    std::string text;
    std::string outcome;  // hex of the bytes, or the refusal
  };
  // In "-_8" the symbols stand for 62, 63 and 60, giving the bits 11111011 11111111 and two spare
  // zero bits, hence fbff. "AB" leaves the spare bits 0001, which are refused so that each byte
  // string has one spelling. Five symbols leave six bits over, too few for a byte. "AA AA" is also
  // five characters long but reports its space, so a bad symbol takes precedence over a bad
  // length.
  const std::vector<Case> cases = {
      {"", ""},
      {"AA", "00"},
      {"-_8", "fbff"},
      {"AAEC", "000102"},
      {"__-_-w", "ffffbffb"},
      {"AB", "base64 trailing bits not zero"},
      {"AAB", "base64 trailing bits not zero"},
      {"AAAAA", "base64 length impossible"},
      {"AA==", "base64 symbol not allowed at offset 2"},
      {"+A", "base64 symbol not allowed at offset 0"},
      {"A/", "base64 symbol not allowed at offset 1"},
      {"AA AA", "base64 symbol not allowed at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_url_unpadded(c.text);
    EXPECT_EQ(r ? base::hex_encode(*r) : r.error().message, c.outcome) << c.text;
  }
}

// Inserts the permit without JSON escaping, so callers must pass text that needs none.
std::string permit_body(std::string_view permit) {
  return R"({"permit":")" + std::string(permit) + R"("})";
}

TEST(EndpointPermitReply, ReadsBoundsAndDecodes) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  // 1025 characters would also be an impossible base64 length, so that row shows the bound is
  // judged first. Columns count from 1 and point at the last character read: in the row with the
  // extra ticket key, column 25 is the closing quote of that key.
  const std::vector<Case> cases = {
      {permit_body(std::string(1024, 'A')), "ok"},
      {permit_body(std::string(1025, 'A')), "permit encoding bound"},
      // Characters, not bytes: 1024 characters in 1025 bytes pass the bound, then fail decoding.
      {permit_body(std::string(1024, 'A').replace(0, 1, "\xc3\xa9")),
       "base64 symbol not allowed at offset 0"},
      {permit_body("AAAA+A"), "base64 symbol not allowed at offset 4"},
      {permit_body("AAA/"), "base64 symbol not allowed at offset 3"},
      {permit_body("AA=="), "base64 symbol not allowed at offset 2"},
      {R"({"permit":"AAAA","ticket":"AAAA"})",
       "unknown field `ticket`, expected `permit` at line 1 column 25"},
      {R"({"permit":"AAAA","permit":"AAAA"})", "duplicate field `permit` at line 1 column 25"},
      {R"({"permit":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({})", "missing field `permit` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decode_endpoint_permit_reply(c.body)), c.outcome) << c.body.substr(0, 40);
  }
  // Six symbols carry 36 bits: four bytes and four spare zero bits.
  auto decoded = decode_endpoint_permit_reply(permit_body("AAEC_w"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(base::hex_encode(*decoded), "000102ff");
}

TEST(EndpointPermitReply, CarriedTicketMustBeTheOneSent) {
  std::vector<std::uint8_t> sent(kEndpointRecordSize, 7);
  std::vector<std::uint8_t> carried = sent;
  EXPECT_TRUE(check_permit_ticket(carried, sent));
  // One differing byte is enough to refuse the ticket.
  carried[447] = 8;
  EXPECT_EQ(outcome(check_permit_ticket(carried, sent)), "backend changed native ticket");
  // Refilling with 7 also removes the changed byte, so length is the only difference left.
  carried.assign(kEndpointRecordSize - 1, 7);
  EXPECT_EQ(outcome(check_permit_ticket(carried, sent)), "backend changed native ticket");
}

std::string device_body(std::string_view id) {
  return R"({"registered_device_id":")" + std::string(id) + R"("})";
}

TEST(RegisteredDeviceReply, ChecksIdentifierThenProof) {
  // One fixed instant serves both the deadlines and the call, so the result does not depend on how
  // long the test runs.
  const auto now = steady_clock::now();
  const AccountProofView live{true, now + seconds(5)};
  const std::string valid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Several bad ids keep the right length of 36 so that length alone cannot catch them: a dash
  // moved from index 8 to 9, a dash or "g" as the last character, and braces around a shortened
  // id. The all-zero id has the right layout and is refused all the same, as are upper-case
  // digits.
  const std::vector<Case> cases = {
      {device_body(valid), "ok"},
      {device_body("00000000-0000-0000-0000-000000000000"), "UDP registered device UUID shape"},
      {device_body("0F0E0D0C-0B0A-4908-8706-050403020100"), "UDP registered device UUID shape"},
      {device_body(valid.substr(1)), "UDP registered device UUID shape"},
      {device_body(valid + "0"), "UDP registered device UUID shape"},
      {device_body("0f0e0d0c0-b0a-4908-8706-050403020100"), "UDP registered device UUID shape"},
      {device_body("0f0e0d0c-0b0a-4908-8706-05040302010-"), "UDP registered device UUID shape"},
      {device_body("{0f0e0d0c-0b0a-4908-8706-0504030201}"), "UDP registered device UUID shape"},
      {device_body("0f0e0d0c-0b0a-4908-8706-05040302010g"), "UDP registered device UUID shape"},
      {R"({"registered_device_id":")" + valid + R"(","account":"a"})",
       "unknown field `account`, expected `registered_device_id` at line 1 column 72"},
      {R"({"registered_device_id":null})",
       "invalid type: null, expected a string at line 1 column 28"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_registered_device_reply(c.body, live, now)), c.outcome) << c.body;
  }
  auto id = read_registered_device_reply(device_body(valid), live, now);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, valid);

  // A proof is over when its flag is false or its deadline has come; a deadline equal to now
  // already counts as over.
  const std::vector<AccountProofView> ended = {
      {false, now + seconds(5)}, {true, now}, {true, now - seconds(1)}};
  for (const auto& proof : ended) {
    EXPECT_EQ(outcome(read_registered_device_reply(device_body(valid), proof, now)),
              "account proof ended during device lookup");
  }
  // The identifier's form is judged before the proof.
  EXPECT_EQ(outcome(read_registered_device_reply(device_body("x"), ended[0], now)),
            "UDP registered device UUID shape");
}

}  // namespace
}  // namespace quorvan::api_types
