#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvan::base::json {

// Malformed-text conditions of the reader; each has one fixed message.
enum class ErrorCode : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  expected_double_quote,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

std::string_view error_code_message(ErrorCode code);

// One reading failure: the message, the input position where reading stopped (line 0 while the
// position is not known yet) and, for readers that track it, the path of the failing value.
struct ReadError {
  ReadError() = default;
  explicit ReadError(std::string text, std::size_t at_line = 0, std::size_t at_column = 0)
      : message(std::move(text)), line(at_line), column(at_column) {}

  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::optional<std::string> path;

  bool has_position() const { return line != 0; }
  // "message at line L column C", or the bare message when no position is known.
  std::string text() const;
  // "path: " followed by text() when a path was recorded.
  std::string text_with_path() const;
};

// The outcome of one reading step: success, or the one error that ended the read. Holds a single
// pointer so that the success path stays cheap.
class [[nodiscard]] ReadStatus {
 public:
  ReadStatus() = default;
  ReadStatus(ReadError error)  // NOLINT: implicit so that errors can be returned directly
      : error_(new ReadError(std::move(error))) {}
  ReadStatus(const ReadStatus&) = delete;
  ReadStatus& operator=(const ReadStatus&) = delete;
  ReadStatus(ReadStatus&& other) noexcept : error_(std::exchange(other.error_, nullptr)) {}
  ReadStatus& operator=(ReadStatus&& other) noexcept {
    if (this != &other) {
      drop();
      error_ = std::exchange(other.error_, nullptr);
    }
    return *this;
  }
  // Success, by far the common case, costs one test; a failure is freed out of line.
  ~ReadStatus() {
    if (error_ != nullptr) [[unlikely]] drop();
  }

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  ReadError& error() { return *error_; }
  const ReadError& error() const { return *error_; }

 private:
  void drop();
  ReadError* error_ = nullptr;  // owned
};

// Returns the status from the enclosing function when it is a failure. Each use gets its own
// variable so that uses nested in lambdas do not shadow one another.
#define QUORVAN_JSON_CONCAT_INNER(a, b) a##b
#define QUORVAN_JSON_CONCAT(a, b) QUORVAN_JSON_CONCAT_INNER(a, b)
#define QUORVAN_JSON_TRY_AS(expr, name) \
  do {                                  \
    if (auto name = (expr); !name) {    \
      return name;                      \
    }                                   \
  } while (false)
#define QUORVAN_JSON_TRY(expr) \
  QUORVAN_JSON_TRY_AS(expr, QUORVAN_JSON_CONCAT(qv_status_, __COUNTER__))

// What a value turned out to be, as "invalid type" and "invalid value" messages describe it.
struct Unexpected {
  enum class Kind : std::uint8_t {
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    null,
    sequence,
    map,
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double floating_value = 0;
  std::string string_value;

  static Unexpected of_bool(bool v) {
    Unexpected u(Kind::boolean);
    u.boolean = v;
    return u;
  }
  static Unexpected of_unsigned(std::uint64_t v) {
    Unexpected u(Kind::unsigned_integer);
    u.unsigned_value = v;
    return u;
  }
  static Unexpected of_signed(std::int64_t v) {
    Unexpected u(Kind::signed_integer);
    u.signed_value = v;
    return u;
  }
  static Unexpected of_float(double v) {
    Unexpected u(Kind::floating);
    u.floating_value = v;
    return u;
  }
  static Unexpected of_string(std::string_view v) {
    Unexpected u(Kind::string);
    u.string_value = std::string(v);
    return u;
  }
  static Unexpected null() { return Unexpected(Kind::null); }
  static Unexpected sequence() { return Unexpected(Kind::sequence); }
  static Unexpected map() { return Unexpected(Kind::map); }

  Unexpected() = default;
  explicit Unexpected(Kind k) : kind(k) {}

  std::string describe() const;
};

ReadError invalid_type(const Unexpected& found, std::string_view expected);
ReadError invalid_value(const Unexpected& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);
ReadError unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
ReadError unknown_variant(std::string_view tag, const std::string_view* names, std::size_t count);
// "{n} elements in sequence", or "1 element in sequence".
std::string elements_in_sequence(std::size_t count);

// The text of a string as a "string ..." description shows it: quoted, with escapes.
std::string debug_quoted(std::string_view text);

}  // namespace quorvan::base::json
