#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace quorvan::base::json {

// Compact JSON output: no white space, members in the order they are written, standard escapes,
// integers as written, floats in their shortest round-trip form (NaN and infinities as null).
class Writer {
 public:
  Writer() = default;
  // Continues after text already in `out`, as the first value written.
  explicit Writer(std::string out) : out_(std::move(out)) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);
  void floating32(float value);
  void string(std::string_view value);
  // A buffered value, members in their stored order.
  void value(const Value& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // Per open container: whether a value was already written in it.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends the JSON string literal of `text` (quotes and escapes).
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvan::base::json
