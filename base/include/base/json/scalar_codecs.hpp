#pragma once

// Codecs of booleans, integers, floats, strings and values of any kind.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/codec.hpp"

namespace quorvan::base::json {


template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static ReadStatus read(TextReader& r, bool& out) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked == 't' || *peeked == 'f') {
      r.eat_char();
      out = *peeked == 't';
      return r.parse_ident(out ? "rue" : "alse");
    }
    return r.peek_invalid_type(expected());
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static ReadStatus read(const TapeValue& v, bool& out) {
    if (auto b = v.as_bool()) {
      out = *b;
      return {};
    }
    return invalid_type(v.unexpected(), expected());
  }
};

// Integers of every width and signedness: a number outside the type's range is an "invalid value",
// a float an "invalid type".
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool kSigned = std::is_signed_v<T>;
  static std::string expected() { return (kSigned ? "i" : "u") + std::to_string(sizeof(T) * 8); }
  static ReadStatus accept(const Number& n, T& out) {
    switch (n.kind) {
      case Number::Kind::unsigned_integer:
        if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return invalid_value(Unexpected::of_unsigned(n.unsigned_value), expected());
        }
        out = static_cast<T>(n.unsigned_value);
        return {};
      case Number::Kind::negative_integer:
        if constexpr (kSigned) {
          if (n.negative_value >= std::numeric_limits<T>::min()) {
            out = static_cast<T>(n.negative_value);
            return {};
          }
        }
        return invalid_value(Unexpected::of_signed(n.negative_value), expected());
      case Number::Kind::floating:
        break;
    }
    return invalid_type(Unexpected::of_float(n.floating_value), expected());
  }
  static ReadStatus read(TextReader& r, T& out) { return detail::read_number<Codec>(r, out); }
  static ReadStatus read(const TapeValue& v, T& out) { return detail::read_number<Codec>(v, out); }
  static void write(Writer& w, T v) {
    if constexpr (kSigned) {
      w.signed_integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
};

// Floating-point members accept every JSON number.
template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static T convert(const Number& n) {
    switch (n.kind) {
      case Number::Kind::unsigned_integer:
        return static_cast<T>(n.unsigned_value);
      case Number::Kind::negative_integer:
        return static_cast<T>(n.negative_value);
      case Number::Kind::floating:
        break;
    }
    return narrowed(n.floating_value);
  }
  // A double beyond the float range rounds as IEEE arithmetic does (to the largest float or to
  // infinity); a plain conversion of such a value is undefined in C++.
  static T narrowed(double d) {
    if constexpr (sizeof(T) < sizeof(double)) {
      constexpr double kMost = std::numeric_limits<T>::max();
      constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // largest float plus half its step
      static_assert(sizeof(T) == 4);
      if (d >= kRoundsToInfinity) return std::numeric_limits<T>::infinity();
      if (d <= -kRoundsToInfinity) return -std::numeric_limits<T>::infinity();
      if (d > kMost) return std::numeric_limits<T>::max();
      if (d < -kMost) return std::numeric_limits<T>::lowest();
    }
    return static_cast<T>(d);
  }
  static ReadStatus accept(const Number& n, T& out) {
    out = convert(n);
    return {};
  }
  static ReadStatus read(TextReader& r, T& out) { return detail::read_number<Codec>(r, out); }
  static void write(Writer& w, T v) {
    if constexpr (sizeof(T) == 4) {
      w.floating32(v);
    } else {
      w.floating(static_cast<double>(v));
    }
  }
  static ReadStatus read(const TapeValue& v, T& out) { return detail::read_number<Codec>(v, out); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static ReadStatus read(TextReader& r, std::string& out) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked != '"') return r.peek_invalid_type(expected());
    r.eat_char();
    return r.parse_str_into(out);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static ReadStatus read(const TapeValue& v, std::string& out) {
    std::string_view s;
    if (v.as_string(s)) {
      out.assign(s);
      return {};
    }
    return invalid_type(v.unexpected(), expected());
  }
};

template <>
struct Codec<Ignored> {
  static std::string expected() { return "any value"; }
  static ReadStatus read(TextReader& r, Ignored&) { return r.ignore_value(); }
  static ReadStatus read(const TapeValue&, Ignored&) { return {}; }
};

template <>
struct Codec<Value> {
  static std::string expected() { return "any value"; }
  // Through a tape, whose size is known before the value is built: the value's arrays and
  // objects are made at their size, where growing them as the text came would hold up to three
  // times their members at once.
  static ReadStatus read(TextReader& r, Value& out) {
    Tape tape;
    QUORVAN_JSON_TRY(read_tape(r, tape));
    out = tape.root().to_value();
    return {};
  }
  static ReadStatus read(const TapeValue& v, Value& out) {
    out = v.to_value();
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

}  // namespace quorvan::base::json
