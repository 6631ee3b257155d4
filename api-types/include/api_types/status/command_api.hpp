#pragma once

// What the local HTTP command API checks ahead of its handler, and how it answers a request that
// fails those checks. The server that applies them lives with the development mode.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/status/service_command.hpp"
#include "base/json/error.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// The longest command body the server buffers.
inline constexpr std::size_t kCommandBodyLimit = 2'097'152;

// True for a Content-Type value that parses as a media type "application/json" or
// "application/<name>+json", with or without parameters.
bool is_json_content_type(std::string_view header_value);

enum class CommandRefusal : std::uint8_t {
  content_type_not_json,
  body_too_long,
  body_unreadable,
  syntax,  // the text is not one well-formed JSON value
  data,    // well-formed JSON that is not a command
};

struct CommandRefusalAnswer {
  CommandRefusal refusal;
  unsigned status;
  std::string_view text;  // the whole body, or what precedes the detail
  bool with_detail;
};

inline constexpr std::array<CommandRefusalAnswer, 5> kCommandRefusalAnswers = {{
    {CommandRefusal::content_type_not_json, 415,
     "Expected request with `Content-Type: application/json`", false},
    {CommandRefusal::body_too_long, 413, "Failed to buffer the request body: length limit exceeded",
     false},
    {CommandRefusal::body_unreadable, 400, "Failed to buffer the request body: ", true},
    {CommandRefusal::syntax, 400, "Failed to parse the request body as JSON: ", true},
    {CommandRefusal::data, 422, "Failed to deserialize the JSON body into the target type: ", true},
}};

// A plain-text answer sent in place of running the handler.
struct CommandAnswer {
  unsigned status = 0;
  std::string body;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// The answer for a refusal; `detail` is the cause or the reading error's detail where the
// table takes one.
CommandAnswer answer_command_refusal(CommandRefusal refusal, std::string_view detail = {});

// Syntax refusals are the JSON reader's own malformed-text errors; every other reading error is
// a data refusal.
CommandRefusal classify_read_error(const base::json::ReadError& error);

// The path of the failing value, ": ", then the message with its position; the bare message for
// a failure at the top level of the body.
std::string read_error_detail(const base::json::ReadError& error);

// The checks in the order the server runs them: content type (absent counts as not JSON), body
// length, then decoding. Gives the command, or the answer to send instead.
base::Result<V1ServiceCommand, CommandAnswer> decode_command_request(
    std::optional<std::string_view> content_type, std::string_view body);

}  // namespace quorvan::api_types
