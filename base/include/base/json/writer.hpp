#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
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
  // A writer that only counts the bytes it would write.
  static Writer counter() {
    Writer w;
    w.counting_ = true;
    return w;
  }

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
  // Bytes written (or, by a counter, counted) so far.
  std::size_t size() const { return counting_ ? counted_ : out_.size(); }

 private:
  void before_value();
  void put(char c) {
    if (counting_) {
      ++counted_;
    } else {
      out_.push_back(c);
    }
  }
  void put(std::string_view text) {
    if (counting_) {
      counted_ += text.size();
    } else {
      out_.append(text);
    }
  }

  std::string out_;
  // Per open container: whether a value was already written in it.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  bool counting_ = false;
  std::size_t counted_ = 0;
};

// A buffered value's members are written in their stored order.
template <class F>
void for_each_written_member(const Value::Object& members, F&& f) {
  for (const Member& m : members) f(m.key, m.value);
}

// Writes a document held in memory, a Value or a Tree: both store the same kinds, and each says
// through `for_each_written_member` in what order its object members are written.
template <class Document>
void write_document(Writer& w, const Document& document) {
  std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<V, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          w.unsigned_integer(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          w.signed_integer(v);
        } else if constexpr (std::is_same_v<V, double>) {
          w.floating(v);
        } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
          w.string(std::string_view(v));
        } else if (const auto* members = document.as_object()) {
          w.begin_object();
          for_each_written_member(*members, [&](std::string_view key, const Document& item) {
            w.key(key);
            write_document(w, item);
          });
          w.end_object();
        } else {
          w.begin_array();
          for (const Document& item : *document.as_array()) write_document(w, item);
          w.end_array();
        }
      },
      document.storage());
}

// Appends the JSON string literal of `text` (quotes and escapes).
void append_json_string(std::string& out, std::string_view text);
// The length of that literal.
std::size_t json_string_size(std::string_view text);

}  // namespace quorvan::base::json
