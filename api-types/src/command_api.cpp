/*
 * Turns an HTTP command request into a V1ServiceCommand or into the status and text to answer
 * with. decode_command_request checks the content type, then the body size, and only then parses.
 * Each refusal passes through answer_command_refusal, which takes its wording from one table.
 * Parser errors are first sorted into syntax or data, because the two are refused separately.
 */
#include "api_types/status/command_api.hpp"

#include <cstdint>
#include <utility>

namespace quorvan::api_types {
namespace {

using base::json::ErrorCode;
using base::json::ReadError;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The second argument must already be lower case, as only the first is folded: "JSON" matches
// "json", but nothing matches an upper-case second argument.
bool equals_lower(std::string_view text, std::string_view lowercase) {
  if (text.size() != lowercase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lowercase[i]) return false;
  }
  return true;
}

// A media type split by the grammar type "/" subtype *( OWS ";" OWS name "=" value ).
class MediaTypeParser {
 public:
  explicit MediaTypeParser(std::string_view text) : text_(text) {}

  // Parameters are checked for form and then dropped. Each ";" must be followed by a name and
  // value, so "application/json;" fails, as does a space beside "=". The outputs are views into
  // the header text and may be set even when the result is false.
  bool parse(std::string_view& type, std::string_view& subtype) {
    skip_space();
    if (!token(type) || !eat('/') || !token(subtype)) return false;
    for (;;) {
      skip_space();
      if (at_end()) return true;
      if (!eat(';')) return false;
      skip_space();
      std::string_view name;
      if (!token(name) || !eat('=') || !parameter_value()) return false;
    }
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  bool eat(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }
  bool token(std::string_view& out) {
    std::size_t start = pos_;
    while (!at_end() && is_token_char(text_[pos_])) ++pos_;
    out = text_.substr(start, pos_ - start);
    return !out.empty();
  }
  bool parameter_value() {
    if (!eat('"')) {
      std::string_view value;
      return token(value);
    }
    while (!at_end()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      // A backslash takes the next character with it, so an escaped quote does not end the string;
      // a backslash at the very end fails.
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kRootPath = ".";

}  // namespace

bool is_json_content_type(std::string_view header_value) {
  std::string_view type;
  std::string_view subtype;
  if (!MediaTypeParser(header_value).parse(type, subtype)) return false;
  if (!equals_lower(type, "application")) return false;
  if (equals_lower(subtype, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  // Strictly longer, so that something must stand before the suffix: "problem+json" passes with 12
  // characters against 5, while a bare "+json" does not.
  return subtype.size() > kSuffix.size() &&
         equals_lower(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

CommandAnswer answer_command_refusal(CommandRefusal refusal, std::string_view detail) {
  for (const CommandRefusalAnswer& row : kCommandRefusalAnswers) {
    if (row.refusal != refusal) continue;
    CommandAnswer answer{row.status, std::string(row.text)};
    // The detail is added only where the row asks for it; for other refusals a detail passed in is
    // dropped.
    if (row.with_detail) answer.body += detail;
    return answer;
  }
  return {500, "unknown refusal"};
}

CommandRefusal classify_read_error(const ReadError& error) {
  // The error is recognised by its message text, compared with that of each code in this range.
  // The range relies on the enumerators' numeric order: a code placed outside it would be classed
  // as data.
  for (auto code = static_cast<std::uint8_t>(ErrorCode::eof_while_parsing_list);
       code <= static_cast<std::uint8_t>(ErrorCode::recursion_limit_exceeded); ++code) {
    if (error.message == base::json::error_code_message(static_cast<ErrorCode>(code))) {
      return CommandRefusal::syntax;
    }
  }
  return CommandRefusal::data;
}

std::string read_error_detail(const ReadError& error) {
  // A path is put in front only when it points below the root, where it helps to find the member.
  if (!error.path || error.path->empty() || *error.path == kRootPath) return error.text();
  return *error.path + ": " + error.text();
}

base::Result<V1ServiceCommand, CommandAnswer> decode_command_request(
    std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return base::fail(answer_command_refusal(CommandRefusal::content_type_not_json));
  }
  // A body of exactly the limit is accepted. The test stands before the parser so that an overlong
  // body is not parsed.
  if (body.size() > kCommandBodyLimit) {
    return base::fail(answer_command_refusal(CommandRefusal::body_too_long));
  }
  auto command = read_v1_service_command(body);
  if (!command) {
    const ReadError& error = command.error();
    return base::fail(answer_command_refusal(classify_read_error(error), read_error_detail(error)));
  }
  return std::move(command).value();
}

}  // namespace quorvan::api_types
