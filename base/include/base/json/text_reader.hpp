#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"

namespace quorvan::base::json {

// Whose reading rules a document is read by. The route service's: a skipped unknown value takes
// from the nesting budget, a record refuses or skips unknown keys as its traits say. The install
// library's: a skipped value takes nothing from the budget. The client's: a skipped value takes
// nothing from the budget, unknown keys are skipped unless a record is strict on the client too,
// and a short array names the first missing member that has no default.
enum class ReadRules : std::uint8_t { service, install, client };

// A number as the reader classifies it: without sign, with a minus sign, or floating point
// (fraction, exponent, beyond 18446744073709551615, or "-0").
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double floating_value = 0;

  Unexpected unexpected() const;
};

// The keys and array positions from the root down to the value being read; kept only by readers
// that report where a failing value sits.
class ValuePath {
 public:
  void push_key(std::string_view key) { segments_.push_back({std::string(key), 0, true}); }
  void push_index(std::size_t index) { segments_.push_back({{}, index, false}); }
  void pop() { segments_.pop_back(); }
  // "payload.games[2].slug"; "." for the root.
  std::string text() const;

 private:
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_key;
  };
  std::vector<Segment> segments_;
};

// One forward pass over a JSON text held in memory. Offers the steps the typed readers are built
// from; every error carries the line and column of the last character read when it arose.
class TextReader {
 public:
  static constexpr int kDepthLimit = 128;

  explicit TextReader(std::string_view input, ValuePath* path = nullptr)
      : input_(input), path_(path) {}

  std::size_t index() const { return index_; }
  std::string_view input() const { return input_; }
  std::optional<std::uint8_t> peek() const {
    if (index_ < input_.size()) return static_cast<std::uint8_t>(input_[index_]);
    return std::nullopt;
  }
  std::uint8_t peek_or_null() const { return peek().value_or(0); }
  void eat_char() { ++index_; }
  std::optional<std::uint8_t> next_char() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }
  // Skips white space and returns the next character without consuming it. Compact text has
  // none between tokens, so that case is decided inline.
  std::optional<std::uint8_t> parse_whitespace() {
    if (index_ < input_.size()) {
      auto c = static_cast<std::uint8_t>(input_[index_]);
      if (c > ' ') return c;
    }
    return skip_whitespace();
  }

  // An error at the current position, and one at the character after it.
  ReadError error(ErrorCode code) const;
  ReadError peek_error(ErrorCode code) const;
  // Gives an error that has no position yet the current one.
  void fix_position(ReadError& error) const;
  ReadStatus fixed(ReadStatus status) const {
    if (!status) fix_position(status.error());
    return status;
  }

  ReadStatus parse_ident(std::string_view rest);
  ReadStatus parse_object_colon();
  // Reads a string whose opening quote was consumed. The view stays valid until the next string
  // is read.
  ReadStatus parse_str(std::string_view& out);
  // The same, decoded straight into `out`.
  ReadStatus parse_str_into(std::string& out);
  ReadStatus ignore_str();
  // Reads an integer literal (the minus sign, if any, already consumed) or a float.
  ReadStatus parse_integer(bool positive, Number& out);
  // Reads and discards one value of any kind.
  ReadStatus ignore_value();
  // Under the install library's and the client's rules a discarded value is only checked for
  // being well-formed, on its own stack of open brackets, and takes nothing from the nesting
  // budget.
  void set_rules(ReadRules rules) {
    rules_ = rules;
    skip_takes_budget_ = rules == ReadRules::service;
  }
  ReadRules rules() const { return rules_; }
  // Whether the install library's rules are in force (the reader's side, for the records whose
  // names or required members differ by side).
  bool install_rules() const { return rules_ == ReadRules::install; }
  // Consumes the next scalar when there is one and tells what the value is, for an
  // "invalid type" message; arrays and objects are described without being consumed.
  ReadStatus peek_unexpected(Unexpected& out);
  ReadStatus peek_invalid_type(std::string_view expected);

  // Closing bracket or brace of a value whose elements were all read.
  ReadStatus end_seq();
  ReadStatus end_map();
  // Nesting depth: one level per array or object entered.
  ReadStatus enter_nested();
  void leave_nested() { ++remaining_depth_; }
  // Only white space may follow the top-level value.
  ReadStatus finish();

  // Enters the array or object whose opening bracket is next, lets `visit` read what it holds,
  // then checks the closing bracket even when the visitor failed: a failure without a position
  // takes the one reached after that check.
  template <class Visit>
  ReadStatus read_nested(bool array, Visit&& visit) {
    QUORVAN_JSON_TRY(enter_nested());
    eat_char();
    ReadStatus ret = visit();
    leave_nested();
    ReadStatus end = array ? end_seq() : end_map();
    return fixed(!ret ? std::move(ret) : std::move(end));
  }

  ValuePath* path() const { return path_; }
  // Records the current path into an error that has none, when paths are kept.
  void note_path(ReadError& error) const {
    if (path_ != nullptr && !error.path) error.path = path_->text();
  }

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t i) const;
  std::optional<std::uint8_t> skip_whitespace();
  ReadStatus read_string(std::string_view& view, std::string* into);
  std::size_t closing_quote(std::size_t start) const;
  void decode_escaped_run(std::string& out, std::size_t end, bool& well_formed);
  ReadStatus parse_escape(std::string& out);
  ReadStatus ignore_escape();
  ReadStatus decode_hex_escape(std::uint16_t& out);
  // A \u escape after its "u", with a surrogate pair joined into one code point.
  ReadStatus decode_unicode_escape(std::uint32_t& code);
  ReadStatus parse_number(bool positive, std::uint64_t significand, Number& out);
  ReadStatus parse_long_integer(bool positive, std::uint64_t significand, double& out);
  ReadStatus parse_decimal(bool positive, std::uint64_t significand, int exponent, double& out);
  ReadStatus parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent,
                                    double& out);
  ReadStatus parse_exponent(bool positive, std::uint64_t significand, int starting_exp,
                            double& out);
  ReadStatus parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp,
                                     double& out);
  ReadStatus f64_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);
  ReadStatus ignore_integer();
  ReadStatus ignore_decimal();
  ReadStatus ignore_exponent();

  std::string_view input_;
  std::size_t index_ = 0;
  std::size_t number_start_ = 0;  // first digit of the number being read
  int remaining_depth_ = kDepthLimit;
  bool skip_takes_budget_ = true;
  ReadRules rules_ = ReadRules::service;
  std::string scratch_;
  ValuePath* path_;
};

// Steps over the separators of an open array: tells whether another element follows.
class SeqAccess {
 public:
  explicit SeqAccess(TextReader& reader) : reader_(reader) {}
  // The separator after an element is decided inline; anything else takes the full path.
  ReadStatus has_next(bool& more) {
    auto c = reader_.parse_whitespace();
    if (c && !first_) {
      if (*c == ']') {
        more = false;
        return {};
      }
      if (*c == ',') {
        reader_.eat_char();
        auto after = reader_.parse_whitespace();
        if (after && *after != ']') {
          more = true;
          return {};
        }
        return separator_refused(after);
      }
    }
    return has_next_slow(c, more);
  }

 private:
  ReadStatus has_next_slow(std::optional<std::uint8_t> c, bool& more);
  ReadStatus separator_refused(std::optional<std::uint8_t> after);
  TextReader& reader_;
  bool first_ = true;
};

// Steps over the separators of an open object and reads the next key.
class MapAccess {
 public:
  explicit MapAccess(TextReader& reader) : reader_(reader) {}
  // Sets `more` false at the closing brace; otherwise reads the key (escapes decoded). The key
  // view stays valid until the next string is read.
  ReadStatus next_key(bool& more, std::string_view& key);

 private:
  TextReader& reader_;
  bool first_ = true;
};

}  // namespace quorvan::base::json
