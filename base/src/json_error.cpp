#include <cstdio>

#include "base/json/error.hpp"
#include "base/json/number_format.hpp"

namespace quorvan::base::json {

void ReadStatus::drop() {
  delete error_;
  error_ = nullptr;
}

std::string_view error_code_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::eof_while_parsing_list:
      return "EOF while parsing a list";
    case ErrorCode::eof_while_parsing_object:
      return "EOF while parsing an object";
    case ErrorCode::eof_while_parsing_string:
      return "EOF while parsing a string";
    case ErrorCode::eof_while_parsing_value:
      return "EOF while parsing a value";
    case ErrorCode::expected_colon:
      return "expected `:`";
    case ErrorCode::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case ErrorCode::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case ErrorCode::expected_some_ident:
      return "expected ident";
    case ErrorCode::expected_some_value:
      return "expected value";
    case ErrorCode::expected_double_quote:
      return "expected `\"`";
    case ErrorCode::invalid_escape:
      return "invalid escape";
    case ErrorCode::invalid_number:
      return "invalid number";
    case ErrorCode::number_out_of_range:
      return "number out of range";
    case ErrorCode::invalid_unicode_code_point:
      return "invalid unicode code point";
    case ErrorCode::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::key_must_be_a_string:
      return "key must be a string";
    case ErrorCode::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case ErrorCode::trailing_comma:
      return "trailing comma";
    case ErrorCode::trailing_characters:
      return "trailing characters";
    case ErrorCode::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case ErrorCode::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

std::string ReadError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::text_with_path() const {
  if (!path) return text();
  return *path + ": " + text();
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::signed_integer:
      return "integer `" + std::to_string(signed_value) + "`";
    case Kind::floating:
      return "floating point `" + format_f64(floating_value) + "`";
    case Kind::string:
      return "string " + debug_quoted(string_value);
    case Kind::null:
      return "null";
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
  }
  return "value";
}

ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  std::string m = "invalid type: " + found.describe() + ", expected ";
  m += expected;
  return ReadError(std::move(m));
}

ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  std::string m = "invalid value: " + found.describe() + ", expected ";
  m += expected;
  return ReadError(std::move(m));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(length) + ", expected ";
  m += expected;
  return ReadError(std::move(m));
}

ReadError missing_field(std::string_view key) {
  return ReadError("missing field `" + std::string(key) + "`");
}

ReadError duplicate_field(std::string_view key) {
  return ReadError("duplicate field `" + std::string(key) + "`");
}

std::string one_of(const std::string_view* names, std::size_t count) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) return "nothing";
  if (count == 1) return quoted(names[0]);
  if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

ReadError unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
  if (count == 0) return ReadError("unknown field `" + std::string(key) + "`, there are no fields");
  return ReadError("unknown field `" + std::string(key) + "`, expected " + one_of(names, count));
}

ReadError unknown_variant(std::string_view tag, const std::string_view* names, std::size_t count) {
  if (count == 0) {
    return ReadError("unknown variant `" + std::string(tag) + "`, there are no variants");
  }
  return ReadError("unknown variant `" + std::string(tag) + "`, expected " + one_of(names, count));
}

std::string elements_in_sequence(std::size_t count) {
  if (count == 1) return "1 element in sequence";
  return std::to_string(count) + " elements in sequence";
}

namespace {

// Code points a debug rendering shows as escapes rather than as themselves: controls, format
// characters, combining marks that would attach to the quote, private use and non-characters.
bool shown_as_escape(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  if (c < 0x80) return false;
  if (c <= 0x9f || c == 0xad) return true;
  if (c >= 0x300 && c <= 0x36f) return true;
  if (c >= 0x483 && c <= 0x489) return true;
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;
  if (c >= 0xfe00 && c <= 0xfe0f) return true;
  if (c == 0xfeff) return true;
  if (c >= 0xfff0 && c <= 0xfffb) return true;
  if ((c & 0xfffe) == 0xfffe) return true;
  if (c >= 0xe0000) return true;
  return false;
}

// Decodes one UTF-8 sequence at text[i]; the reader only hands over valid UTF-8.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  int extra = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1f) : extra == 2 ? (b & 0x0f) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
    c = c << 6 | (static_cast<unsigned char>(text[i]) & 0x3f);
  }
  return c;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode_utf8(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (shown_as_escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvan::base::json
