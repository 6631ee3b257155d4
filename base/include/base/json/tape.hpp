#pragma once

// A buffered JSON value stored flat: one 32-bit token per value or key, pointing into the bytes
// of the text it was read from. Numbers and strings without escapes are slices of that text,
// read again when asked for; strings with escapes are kept decoded beside the tokens. Tokens sit
// in fixed blocks, so growing never copies what is held, and holding a value costs a small fixed
// multiple of its text: about twice for an array of one-digit numbers, about three times at worst
// (strings dense with escapes, whose decoded buffer grows by doubling).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/text_reader.hpp"
#include "base/result.hpp"

namespace quorvan::base::json {

class Tape;
class Value;

// One value of a tape. A view: valid while its tape lives.
class TapeValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  std::optional<bool> as_bool() const;
  // The number as the reader classifies it; false when this is no number.
  bool as_number(Number& out) const;
  // The string's text; false when this is no string. The view lives as long as the tape.
  bool as_string(std::string_view& out) const;

  // What this value is, for "invalid type" and "invalid value" messages.
  Unexpected unexpected() const;

  // Walks the elements of an array or the members of an object, in text order.
  class Cursor {
   public:
    bool done() const { return at_ >= end_; }
    TapeValue value() const;       // the element, or the member's value
    std::string_view key() const;  // the member's key
    void advance();

   private:
    friend class TapeValue;
    Cursor(const Tape* tape, std::size_t at, std::size_t end, bool object,
           std::string_view hidden);
    void skip_hidden();
    const Tape* tape_;
    std::size_t at_;
    std::size_t end_;
    bool object_;
    std::string_view hidden_;
  };
  // Only for an array or an object.
  Cursor children() const;
  // Elements of an array or members of an object.
  std::size_t size() const;

  // This object without its members under `key` (which must outlive the view).
  TapeValue without_key(std::string_view key) const;

  // A copy as a Value, members in text order.
  Value to_value() const;

 private:
  friend class Tape;
  TapeValue(const Tape* tape, std::size_t at, std::string_view hidden = {})
      : tape_(tape), at_(at), hidden_(hidden) {}
  const Tape* tape_;
  std::size_t at_;
  std::string_view hidden_;
};

class Tape {
 public:
  Tape();
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;
  Tape(Tape&&) noexcept;
  Tape& operator=(Tape&&) noexcept;
  ~Tape();

  // The buffered value; only after a successful read.
  TapeValue root() const { return TapeValue(this, 0); }

  // Bytes this tape holds for its tokens and decoded strings, now and at most since it was
  // filled (a growing buffer counted with the copy it replaces).
  std::size_t bytes_held() const;
  std::size_t peak_bytes() const { return peak_bytes_; }

 private:
  friend class TapeValue;
  friend ReadStatus read_tape(TextReader& reader, Tape& out);
  friend Result<Tape, ReadError> tape_of(const Value& value);
  friend struct TapeBuilder;

  static constexpr std::size_t kBlockShift = 10;
  static constexpr std::size_t kBlockTokens = std::size_t{1} << kBlockShift;

  std::uint32_t token(std::size_t i) const {
    return blocks_[i >> kBlockShift][i & (kBlockTokens - 1)];
  }
  std::uint32_t& token_at(std::size_t i) { return blocks_[i >> kBlockShift][i & (kBlockTokens - 1)]; }
  void push(std::uint32_t t);
  void note_peak(std::size_t extra = 0);
  std::size_t skip(std::size_t i) const;
  std::size_t payload(std::size_t i) const;
  std::size_t header(std::size_t i) const;

  std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
  std::size_t size_ = 0;
  std::string_view text_;                    // what slices point into
  std::unique_ptr<const std::string> owned_;  // the text, when the tape wrote it itself
  std::string decoded_;  // strings with escapes: a length prefix, then the bytes
  std::size_t peak_bytes_ = 0;
};

// Buffers the next value of the text whole, with the same refusals as read_value. The text must
// outlive the tape.
ReadStatus read_tape(TextReader& reader, Tape& out);

// A tape of a Value built in memory, over its own copy of the value's text.
Result<Tape, ReadError> tape_of(const Value& value);

}  // namespace quorvan::base::json
