#include <gtest/gtest.h>

#include <string>

#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "api_types/backend/route_claims.hpp"

namespace quorvan::api_types {
namespace {

std::string zeros(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += i ? ",0" : "0";
  return out + "]";
}

// The message of reading one request whose "request" member is the given command.
std::string command_outcome(const std::string& command) {
  auto r = read_v1_gen2_client_request_json(R"({"request_id":1,"request":)" + command + "}");
  return r ? "ok" : r.error().message;
}

TEST(Gen2PipeRequest, CommandPayloadRules) {
  const std::string direct_tail =
      R"(,"selection_generation":1,"selection_revision":1,"intent_revision":1}})";
  const std::string diag_head =
      R"({"command":"diagnostics","data":{"selection_revision":1,"application":)" + zeros(32) +
      R"(,"scope":1,"native_after":0,"service_after":0)";
  struct Case {
    std::string command;
    std::string expect;
  };
  const Case cases[] = {
      {R"({"command":"status","data":[7]})",
       "invalid type: sequence, expected struct variant V1Gen2ClientCommand::Status"},
      {R"({"command":"status","data":{"selection_revision":7,"other":1}})",
       "unknown field `other`, expected `selection_revision`"},
      {R"({"command":"status","data":{"selection_revision":7,"selection_revision":7}})",
       "duplicate field `selection_revision`"},
      {R"({"command":"status","data":{"selection_revision":7},"trace":1})",
       "invalid value: string \"trace\", expected \"command\" or \"data\""},
      {R"({"command":"direct","data":{"application":")" + std::string(64, 'a') + "\"" + direct_tail,
       "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32"},
      {R"({"command":"direct","data":{"application":)" + zeros(31) + direct_tail,
       "invalid length 31, expected an array of length 32"},
      {R"({"command":"direct","data":{"application":)" + zeros(33) + direct_tail,
       "trailing characters"},
      {R"({"data":{"application":)" + zeros(33) + direct_tail.substr(0, direct_tail.size() - 1) +
           R"(,"command":"direct"})",
       "invalid length 33, expected 32 elements in sequence"},
      {R"({"command":"direct","data":{"application":)" + zeros(32) + direct_tail, "ok"},
      {R"({"command":"direct","data":{"application":)" + zeros(32) + "}}",
       "missing field `selection_generation`"},
      {R"({"command":"selection","data":{"revision":1,"games":[]}})", "ok"},
      {R"({"command":"selection","data":{"revision":1,"games":[{"slug":"s","route_city":null,"verified_paths":[]}]}})",
       "ok"},
      {R"({"command":"selection","data":{"revision":1,"games":[{"slug":"s","relay_path":null,"verified_paths":[]}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"command":"selection","data":{"revision":1,"games":[{"slug":"s"}]}})",
       "missing field `verified_paths`"},
      {R"({"command":"selection","data":{"revision":1,"games":[["s"]]}})",
       "invalid length 3, expected struct V1Gen2SelectedGame with 4 elements"},
      {R"({"command":"selection","data":{"revision":1,"games":[],"note":1}})",
       "unknown field `note`, expected `revision` or `games`"},
      {R"({"command":"selection","data":{"revision":18446744073709551615,"games":[]}})", "ok"},
      {R"({"command":"selection","data":{"revision":18446744073709551616,"games":[]}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {diag_head + R"(,"limit":1}})", "ok"},
      {diag_head + R"(,"driver_epoch":null,"limit":17}})", "ok"},
      {diag_head + R"(,"limit":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"command":"diagnostics","data":[1,)" + zeros(32) + ",1,null,0,0]}",
       "invalid length 6, expected struct V1Gen2DiagnosticRequest with 7 elements"},
      {R"({"command":"credentials","data":{"refresh":1,"assertion":"","bearer":"b"}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"command":"credentials","data":{"refresh":"true","assertion":"","bearer":"b"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"command":"credentials","data":[false,"","b"]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_outcome(c.command), c.expect) << c.command;
}

TEST(Gen2PipeRequest, TagFirstAndDataFirstReadTheSame) {
  auto a = read_v1_gen2_client_request_json(
      R"({"request_id":3,"request":{"command":"status","data":{"selection_revision":7}}})");
  auto b = read_v1_gen2_client_request_json(
      R"({"request_id":3,"request":{"data":{"selection_revision":7},"command":"status"}})");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(a->request.value.index(), 3u);
  ASSERT_EQ(b->request.value.index(), 3u);
  EXPECT_EQ(std::get<3>(a->request.value).selection_revision, 7u);
  EXPECT_EQ(std::get<3>(b->request.value).selection_revision, 7u);
}

// A frame at the pipe's 1,065,984-byte cap whose payload, an array of zeros, comes before its tag:
// it is buffered until the tag is read, at less than four times the frame, and then refused.
TEST(Gen2PipeRequest, PayloadFirstZerosFrameIsBufferedCompactlyAndRefused) {
  constexpr std::size_t kFrameCap = 1065984;
  const std::string head = R"({"request_id":1,"request":{"data":[0)";
  const std::string tail = R"(],"command":"selection"}})";
  std::string frame = head;
  while (frame.size() + 2 + tail.size() <= kFrameCap) frame += ",0";
  frame += tail;
  ASSERT_GE(frame.size(), kFrameCap - 1);
  ASSERT_LE(frame.size(), kFrameCap);

  auto r = read_v1_gen2_client_request_json(frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "invalid type: integer `0`, expected a sequence");

  // The payload buffered the way the reader buffers it, from its first bracket.
  base::json::TextReader reader(std::string_view(frame).substr(head.size() - 2));
  base::json::Tape payload;
  ASSERT_TRUE(base::json::read_tape(reader, payload).ok());
  EXPECT_EQ(payload.root().size(), (frame.size() - head.size() - tail.size()) / 2 + 1);
  EXPECT_LT(payload.peak_bytes(), 4 * frame.size()) << payload.peak_bytes();
}

TEST(Gen2PipeRequest, EnvelopeMembers) {
  const std::string status = R"({"command":"status","data":{"selection_revision":1}})";
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {R"({"request_id":1,"request":)" + status + R"(,"trace":1})",
       "unknown field `trace`, expected one of `request_id`, `service_epoch`, `request`"},
      {R"({"request_id":1,"service_epoch":null,"request":)" + status + "}", "ok"},
      {R"({"request_id":1,"service_epoch":)" + zeros(15) + R"(,"request":)" + status + "}",
       "invalid length 15, expected an array of length 16"},
      {"[1,null," + status + "]", "ok"},
      {"[1," + status + "]", "invalid type: map, expected an array of length 16"},
  };
  for (const auto& c : cases) {
    auto r = read_v1_gen2_client_request_json(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message, c.expect) << c.text;
  }
  auto no_epoch = read_v1_gen2_client_request_json("[1,null," + status + "]");
  ASSERT_TRUE(no_epoch.ok());
  EXPECT_FALSE(no_epoch->service_epoch.has_value());
}

TEST(InstallRecords, StrictAndLenientReaders) {
  const std::string claims =
      R"({"version":2,"session_id":"s","account_id":"a","device_id":"d","session_group":"g",)"
      R"("executable_basenames":["game.exe"],"matchers_sha256":"ab","game_slug":"demo",)"
      R"("logical_route":"lr","path":["r1"],"issued_at":1,"expires_at":2)";
  auto with_extra = read_v1_route_claims_json(claims + R"(,"extra":{"x":[1]}})");
  ASSERT_TRUE(with_extra.ok());
  EXPECT_EQ(with_extra->path, std::vector<std::string>{"r1"});
  std::string without_path = claims;
  without_path.replace(without_path.find(R"("path":["r1"],)"), 14, "");
  auto missing = read_v1_route_claims_json(without_path + "}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `path`");

  const std::string installation =
      R"({"account":"acct_x","device":"d","registered_device":"r","installation":)" + zeros(16) +
      R"(,"generation":1})";
  auto as_transaction = read_transaction_binding_json(installation);
  ASSERT_FALSE(as_transaction.ok());
  EXPECT_EQ(as_transaction.error().message,
            "unknown field `account`, expected one of `transaction`, `sequence`, `boot`, "
            "`candidate`");
  ASSERT_TRUE(read_installation_binding_json(installation).ok());

  const std::string issued = R"({"schema":1,"binding":)" + installation + R"(,"request":)" +
                             zeros(16) + R"(,"leaf_sha256":)" + zeros(32) + R"(,"ca_sha256":)" +
                             zeros(32) +
                             R"(,"not_before":1,"expires_at":2,"certificate_pem":"pem")";
  ASSERT_TRUE(read_issued_json(issued + "}").ok());
  auto ninth = read_issued_json(issued + R"(,"ninth":0})");
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().message,
            "unknown field `ninth`, expected one of `schema`, `binding`, `request`, "
            "`leaf_sha256`, `ca_sha256`, `not_before`, `expires_at`, `certificate_pem`");
}

}  // namespace
}  // namespace quorvan::api_types
