// The local command API's checks ahead of its handler and its answers to refused requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_types/status/command_api.hpp"

namespace quorvan::api_types {
namespace {

// Accepts application/json and application subtypes that end in +json, in either letter case, with
// optional parameters.
TEST(CommandApi, ContentTypes) {
  struct Case {
    std::string value;
    bool json;
  };
  // The refused rows sit close to accepted ones. "application/+json" has nothing before the plus
  // sign, "json-patch" and "jsonx" merely begin with json, and text/json has the wrong main type.
  // Parameters must be well formed too: the last rows lack the semicolon, the equals sign and
  // value, or the closing quote.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {" application/json ", true},
      {"application/problem+json", true},
      {"application/vnd.api+json; charset=utf-8", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-patch", false},
      {"application/+json", false},
      {"application", false},
      {"application/", false},
      {"", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(CommandApi, AnswerTable) {
  struct Case {
    CommandRefusal refusal;
    std::string detail;
    CommandAnswer answer;
  };
  // The detail reaches the client only for unreadable, syntax and data refusals. The first two
  // rows pass "ignored" to prove that their answers are fixed texts.
  const std::vector<Case> cases = {
      {CommandRefusal::content_type_not_json,
       "ignored",
       {415, "Expected request with `Content-Type: application/json`"}},
      {CommandRefusal::body_too_long,
       "ignored",
       {413, "Failed to buffer the request body: length limit exceeded"}},
      {CommandRefusal::body_unreadable,
       "connection reset",
       {400, "Failed to buffer the request body: connection reset"}},
      {CommandRefusal::syntax,
       "expected value at line 1 column 1",
       {400, "Failed to parse the request body as JSON: expected value at line 1 column 1"}},
      {CommandRefusal::data,
       "command: x",
       {422, "Failed to deserialize the JSON body into the target type: command: x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_command_refusal(c.refusal, c.detail), c.answer);
}

TEST(CommandApi, ReaderErrorsAreClassified) {
  using base::json::ErrorCode;
  // Walks the enum by number, so it relies on the syntax codes lying next to each other between
  // these two. A syntax code added outside that range would not be tested here.
  for (auto code = static_cast<std::uint8_t>(ErrorCode::eof_while_parsing_list);
       code <= static_cast<std::uint8_t>(ErrorCode::recursion_limit_exceeded); ++code) {
    // The error is built from the message text and a position, without the code itself, so
    // classification has to work from what the message says.
    base::json::ReadError error(
        std::string(base::json::error_code_message(static_cast<ErrorCode>(code))), 1, 1);
    EXPECT_EQ(classify_read_error(error), CommandRefusal::syntax) << error.message;
  }
  // Well-formed JSON with the wrong content is a data refusal, which is answered with 422 where a
  // syntax refusal gets 400.
  EXPECT_EQ(classify_read_error(base::json::missing_field("command")), CommandRefusal::data);
  EXPECT_EQ(classify_read_error(base::json::invalid_length(1, "x")), CommandRefusal::data);
}

// Needs levels of at least 1, because levels - 1 is unsigned and would wrap around at 0. With 3
// the payload is [[]], two arrays inside the command object.
std::string nested(std::size_t levels) {
  // The command object is the first level; the skipped payload of "stop" is read whole.
  return R"({"payload":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
         R"(,"command":"stop"})";
}

TEST(CommandApi, ChecksAheadOfTheHandler) {
  // 18 bytes long, which is why a second document straight after it is reported at column 19.
  const std::string stop = R"({"command":"stop"})";
  // Trailing spaces are legal JSON whitespace, so this body is exactly as long as allowed and
  // still decodes. One more space makes it too long.
  std::string at_limit = stop + std::string(kCommandBodyLimit - stop.size(), ' ');
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::optional<CommandAnswer> answer;  // none: decoded
  };
  // These prefixes are the fixed part of the 422 and 400 answers; the reader's message with its
  // position follows.
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  // The rows fix the order of the checks. An overlong body with text/plain gets 415, so the
  // content type comes before the length; an overlong run of x gets 413, not 400, so the length
  // comes before parsing. A missing content type is treated like a wrong one. At 127 levels the
  // body is read to its end at column 281 and fails only because stop takes no payload. At 128 the
  // limit is hit at column 138, after 11 characters of opening text and 127 brackets.
  const std::vector<Case> cases = {
      {"application/json", stop, std::nullopt},
      {"application/json; charset=utf-8", stop, std::nullopt},
      {"application/vnd.quorvan+json", stop, std::nullopt},
      {"application/json", at_limit, std::nullopt},
      {std::nullopt, stop,
       CommandAnswer{415, "Expected request with `Content-Type: application/json`"}},
      {"text/plain", stop,
       CommandAnswer{415, "Expected request with `Content-Type: application/json`"}},
      {"text/plain", at_limit + " ",
       CommandAnswer{415, "Expected request with `Content-Type: application/json`"}},
      {"application/json", at_limit + " ",
       CommandAnswer{413, "Failed to buffer the request body: length limit exceeded"}},
      {"application/json", std::string(kCommandBodyLimit + 1, 'x'),
       CommandAnswer{413, "Failed to buffer the request body: length limit exceeded"}},
      {"application/json", stop + stop,
       CommandAnswer{400, syntax + "trailing characters at line 1 column 19"}},
      {"application/json", R"({"command":5})",
       CommandAnswer{400, syntax + "command: expected value at line 1 column 12"}},
      {"application/json", "",
       CommandAnswer{400, syntax + "EOF while parsing a value at line 1 column 0"}},
      {"application/json", R"({"command":"restart"})",
       CommandAnswer{422, data +
                              "command: unknown variant `restart`, expected one of `start`, "
                              "`reserve_start`, `reserve_start_intent`, `stop_intent`, "
                              "`stop_session`, `stop_through`, `add_path`, `path_request_failed`, "
                              "`stop`, `prepare_update`, `cancel_update`, `status`, `add_group`, "
                              "`group_request_failed`, `reset_routes`, `update_routing`, "
                              "`wait_status`, `watch_games` at line 1 column 20"}},
      {"application/json", R"([5,null])",
       CommandAnswer{422, data + "[0]: invalid type: integer `5`, expected variant identifier at "
                                 "line 1 column 2"}},
      {"application/json", R"(["stop"])",
       CommandAnswer{422, data + "invalid length 1, expected adjacently tagged enum "
                                 "V1ServiceCommand at line 1 column 8"}},
      {"application/json", R"({"command":"start","payload":null})",
       CommandAnswer{422, data + "payload: invalid type: null, expected struct variant "
                                 "V1ServiceCommand::Start at line 1 column 33"}},
      {"application/json", nested(127),
       CommandAnswer{422, data + "invalid type: sequence, expected unit variant "
                                 "V1ServiceCommand::Stop at line 1 column 281"}},
      {"application/json", nested(128),
       CommandAnswer{400, syntax + "recursion limit exceeded at line 1 column 138"}},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> content_type;
    // The view borrows from the row, which outlives the call.
    if (c.content_type) content_type = *c.content_type;
    auto outcome = decode_command_request(content_type, c.body);
    // Bodies can be as long as the limit allows, so failure output shows only the first 60
    // characters.
    std::string shown = c.body.substr(0, 60);
    if (!c.answer) {
      EXPECT_TRUE(outcome.ok()) << shown << ": " << outcome.error().body;
      // A decoded request has no error to compare, so the row ends here.
      continue;
    }
    ASSERT_FALSE(outcome.ok()) << shown;
    // Compares status and body together, so a right text under a wrong status still fails.
    EXPECT_EQ(outcome.error(), *c.answer) << shown;
  }
}

}  // namespace
}  // namespace quorvan::api_types
