#pragma once

// Typed readers and writers declared as tables. A record type lists its fields (key, member,
// presence) in RecordTraits; an adjacently tagged enum lists its tags in EnumTraits; Codec<T> then
// reads the type from JSON text or from a buffered Value with identical results and messages, and
// writes it as compact JSON with the keys in declaration order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/tape.hpp"
#include "base/json/text_reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"

namespace quorvan::base::json {

enum class Presence : std::uint8_t {
  required,   // absent: "missing field"; short array: "invalid length"
  optional,   // absent or null: none; short array: "invalid length"
  defaulted,  // absent or short array: the default
};

// What a record does with a key that names none of its fields.
enum class UnknownKeys : std::uint8_t { refuse, skip };

// A named record reads from an object or an array; the payload of a struct variant only from an
// object.
enum class RecordShape : std::uint8_t { named, variant_payload };

template <class Record, class T>
struct FieldSpec {
  using value_type = T;
  std::string_view key;
  T Record::*member;
  Presence presence;
  T (*make_default)();
  bool omit_when_absent = false;  // writing: leave the key out instead of writing null
  bool omit_when_empty = false;   // writing: leave the key out for an empty list, map or string,
                                  // or for a false boolean
};

template <class R, class T>
constexpr FieldSpec<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Presence::required, nullptr};
}
template <class R, class T>
constexpr FieldSpec<R, std::optional<T>> optional(std::string_view key,
                                                  std::optional<T> R::*member) {
  return {key, member, Presence::optional, nullptr};
}
// Like optional(), but writers leave the key out when the member is none.
template <class R, class T>
constexpr FieldSpec<R, std::optional<T>> omitted_when_absent(std::string_view key,
                                                             std::optional<T> R::*member) {
  return {key, member, Presence::optional, nullptr, true};
}
// Read like defaulted(); writers leave the key out while the member is empty (a list, map or
// string) or false (a boolean).
template <class R, class T>
constexpr FieldSpec<R, T> omitted_when_empty(std::string_view key, T R::*member) {
  return {key, member, Presence::defaulted, nullptr, false, true};
}
template <class R>
constexpr FieldSpec<R, bool> omitted_when_false(std::string_view key, bool R::*member) {
  return {key, member, Presence::defaulted, nullptr, false, true};
}
// The default is the value-initialised member unless a maker is given.
template <class R, class T>
constexpr FieldSpec<R, T> defaulted(std::string_view key, T R::*member,
                                    T (*make_default)() = nullptr) {
  return {key, member, Presence::defaulted, make_default};
}

// Specialise with: name, shape, unknown_keys and a tuple `fields` of FieldSpec.
template <class T>
struct RecordTraits;

struct VariantName {
  std::string_view tag;   // the text under the tag key
  std::string_view name;  // the variant's own name, used in messages
};

// Specialise with: name, tag_key, content_key, unknown_keys and an array `variants`, one per
// alternative of the enum's `value` member (a std::variant), in declaration order.
template <class T>
struct EnumTraits;

// Specialise with: name, tag_key, unknown_keys and an array `variants`, one per alternative of
// the type's `value` member (a std::variant of records or UnitVariant), in declaration order. The
// object holds the tag key first, then the members of the alternative's record.
template <class T>
struct InternalTagTraits;

// Base of the payload types of variants without data.
struct UnitVariant {};

// Skips a value of any kind.
struct Ignored {};

template <class T>
concept JsonRecord = requires {
  RecordTraits<T>::fields;
};
template <class T>
concept JsonTaggedEnum = requires {
  EnumTraits<T>::variants;
};

// Specialise for an enum class with: name and an array `names`, the wire text of each value in
// the order of its values (0, 1, ...). The value travels as its text.
template <class T>
struct StringEnumTraits;

template <class T>
concept JsonStringEnum = requires {
  StringEnumTraits<T>::names;
};

template <class T>
concept JsonInternallyTagged = requires {
  InternalTagTraits<T>::variants;
};

template <class T, class Enable = void>
struct Codec;

namespace detail {

template <class F>
ReadStatus with_key(TextReader& r, std::string_view key, F&& read) {
  ValuePath* path = r.path();
  if (path == nullptr) return read();
  path->push_key(key);
  ReadStatus st = read();
  if (!st) r.note_path(st.error());
  path->pop();
  return st;
}

template <class F>
ReadStatus with_index(TextReader& r, std::size_t index, F&& read) {
  ValuePath* path = r.path();
  if (path == nullptr) return read();
  path->push_index(index);
  ReadStatus st = read();
  if (!st) r.note_path(st.error());
  path->pop();
  return st;
}

// An array or an object read by the given visitors.
template <class Expected, class VisitSeq, class VisitMap>
ReadStatus read_compound(TextReader& r, const Expected& expected, VisitSeq&& visit_seq,
                         VisitMap&& visit_map) {
  auto peeked = r.parse_whitespace();
  if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
  if (*peeked == '[') return r.read_nested(true, visit_seq);
  if (*peeked == '{') return r.read_nested(false, visit_map);
  return r.peek_invalid_type(expected());
}

// An array (or, with `array` false, an object) whose contents `visit` reads.
template <class Expected, class Visit>
ReadStatus read_container(TextReader& r, bool array, const Expected& expected, Visit&& visit) {
  auto peeked = r.parse_whitespace();
  if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
  if (*peeked != (array ? '[' : '{')) return r.peek_invalid_type(expected());
  return r.read_nested(array, visit);
}

// A number from the text, judged by the codec's accept(Number, T&).
template <class C, class T>
ReadStatus read_number(TextReader& r, T& out) {
  auto peeked = r.parse_whitespace();
  if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
  bool negative = *peeked == '-';
  if (!negative && !(*peeked >= '0' && *peeked <= '9')) return r.peek_invalid_type(C::expected());
  if (negative) r.eat_char();
  Number n;
  QUORVAN_JSON_TRY(r.parse_integer(!negative, n));
  return r.fixed(C::accept(n, out));
}

// A number from a buffered value, judged by the codec's accept(Number, T&).
template <class C, class T>
ReadStatus read_number(const TapeValue& v, T& out) {
  Number n;
  if (v.as_number(n)) return C::accept(n, out);
  return invalid_type(v.unexpected(), C::expected());
}

template <class F, std::size_t... Is>
void at_index(std::size_t i, F&& f, std::index_sequence<Is...>) {
  (void)((i == Is ? (f(std::integral_constant<std::size_t, Is>{}), true) : false) || ...);
}

template <std::size_t N>
std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return N;
}

// The tag of each variant, in variant order.
template <std::size_t N, class Variants>
constexpr std::array<std::string_view, N> variant_tags(const Variants& variants) {
  std::array<std::string_view, N> tags{};
  for (std::size_t i = 0; i < N; ++i) tags[i] = variants[i].tag;
  return tags;
}

inline std::string with_elements(std::string_view what, std::size_t count) {
  std::string out(what);
  out += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return out;
}

}  // namespace detail

// ---- Scalars ---------------------------------------------------------------------------------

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

template <class T>
struct Codec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected() { return "u" + std::to_string(sizeof(T) * 8); }
  static ReadStatus accept(const Number& n, T& out) {
    switch (n.kind) {
      case Number::Kind::unsigned_integer:
        if (n.unsigned_value > std::numeric_limits<T>::max()) {
          return invalid_value(Unexpected::of_unsigned(n.unsigned_value), expected());
        }
        out = static_cast<T>(n.unsigned_value);
        return {};
      case Number::Kind::negative_integer:
        return invalid_value(Unexpected::of_signed(n.negative_value), expected());
      case Number::Kind::floating:
        break;
    }
    return invalid_type(Unexpected::of_float(n.floating_value), expected());
  }
  static ReadStatus read(TextReader& r, T& out) { return detail::read_number<Codec>(r, out); }
  static void write(Writer& w, T v) { w.unsigned_integer(v); }
  static ReadStatus read(const TapeValue& v, T& out) { return detail::read_number<Codec>(v, out); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_signed_v<T> && std::is_integral_v<T>>> {
  static std::string expected() { return "i" + std::to_string(sizeof(T) * 8); }
  static ReadStatus accept(const Number& n, T& out) {
    switch (n.kind) {
      case Number::Kind::unsigned_integer:
        if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return invalid_value(Unexpected::of_unsigned(n.unsigned_value), expected());
        }
        out = static_cast<T>(n.unsigned_value);
        return {};
      case Number::Kind::negative_integer:
        if (n.negative_value < std::numeric_limits<T>::min()) {
          return invalid_value(Unexpected::of_signed(n.negative_value), expected());
        }
        out = static_cast<T>(n.negative_value);
        return {};
      case Number::Kind::floating:
        break;
    }
    return invalid_type(Unexpected::of_float(n.floating_value), expected());
  }
  static ReadStatus read(TextReader& r, T& out) { return detail::read_number<Codec>(r, out); }
  static void write(Writer& w, T v) { w.signed_integer(v); }
  static ReadStatus read(const TapeValue& v, T& out) { return detail::read_number<Codec>(v, out); }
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
    std::string_view s;
    QUORVAN_JSON_TRY(r.parse_str(s));
    out.assign(s);
    return {};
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
  static ReadStatus read(TextReader& r, Value& out) { return read_value(r, out); }
  static ReadStatus read(const TapeValue& v, Value& out) {
    out = v.to_value();
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- Containers ------------------------------------------------------------------------------

// T or null: null is none, anything else is read as T.
template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static ReadStatus read(TextReader& r, std::optional<T>& out) {
    auto peeked = r.parse_whitespace();
    if (peeked && *peeked == 'n') {
      r.eat_char();
      out.reset();
      return r.parse_ident("ull");
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static ReadStatus read(const TapeValue& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::read(v, *out);
  }
};

// A list of any length, elements in array order.
template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static ReadStatus read(TextReader& r, std::vector<T>& out) {
    out.clear();
    return detail::read_container(r, true, expected, [&]() -> ReadStatus {
      SeqAccess seq(r);
      for (std::size_t i = 0;; ++i) {
        bool more = false;
        QUORVAN_JSON_TRY(seq.has_next(more));
        if (!more) return {};
        T& item = out.emplace_back();
        QUORVAN_JSON_TRY(detail::with_index(r, i, [&] { return Codec<T>::read(r, item); }));
      }
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static ReadStatus read(const TapeValue& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v.unexpected(), expected());
    out.clear();
    for (auto items = v.children(); !items.done(); items.advance()) {
      QUORVAN_JSON_TRY(Codec<T>::read(items.value(), out.emplace_back()));
    }
    return {};
  }
};

// A fixed-length array (byte arrays of 16 or 32 among them), kept inline.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected() { return "an array of length " + std::to_string(N); }
  static ReadStatus read(TextReader& r, std::array<T, N>& out) {
    return detail::read_container(r, true, expected, [&]() -> ReadStatus {
      SeqAccess seq(r);
      for (std::size_t i = 0; i < N; ++i) {
        bool more = false;
        QUORVAN_JSON_TRY(seq.has_next(more));
        if (!more) return invalid_length(i, expected());
        QUORVAN_JSON_TRY(detail::with_index(r, i, [&] { return Codec<T>::read(r, out[i]); }));
      }
      return {};
    });
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static ReadStatus read(const TapeValue& v, std::array<T, N>& out) {
    if (!v.is_array()) return invalid_type(v.unexpected(), expected());
    auto items = v.children();
    for (std::size_t i = 0; i < N && !items.done(); ++i, items.advance()) {
      QUORVAN_JSON_TRY(Codec<T>::read(items.value(), out[i]));
    }
    std::size_t count = v.size();
    if (count < N) return invalid_length(count, expected());
    if (count > N) return invalid_length(count, elements_in_sequence(N));
    return {};
  }
};

// An object of any keys; written in ascending byte order of the keys. A repeated key keeps the
// last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static ReadStatus read(TextReader& r, std::map<std::string, T>& out) {
    out.clear();
    return detail::read_container(r, false, expected, [&]() -> ReadStatus {
      MapAccess map(r);
      for (;;) {
        bool more = false;
        std::string_view key;
        QUORVAN_JSON_TRY(map.next_key(more, key));
        if (!more) return {};
        std::string name(key);
        QUORVAN_JSON_TRY(r.parse_object_colon());
        T item{};
        QUORVAN_JSON_TRY(detail::with_key(r, name, [&] { return Codec<T>::read(r, item); }));
        out.insert_or_assign(std::move(name), std::move(item));
      }
    });
  }
  static ReadStatus read(const TapeValue& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return invalid_type(v.unexpected(), expected());
    out.clear();
    for (auto m = v.children(); !m.done(); m.advance()) {
      T item{};
      QUORVAN_JSON_TRY(Codec<T>::read(m.value(), item));
      out.insert_or_assign(std::string(m.key()), std::move(item));
    }
    return {};
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// ---- Records ---------------------------------------------------------------------------------

template <JsonRecord T>
struct Codec<T> {
  using Traits = RecordTraits<T>;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Traits::fields)>;
  static constexpr std::array<std::string_view, kFieldCount> kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kFieldCount>{f.key...}; },
      Traits::fields);
  static constexpr bool kVariantPayload = Traits::shape == RecordShape::variant_payload;

  static std::string expected() {
    return std::string(kVariantPayload ? "struct variant " : "struct ") + std::string(Traits::name);
  }

  static ReadStatus read(TextReader& r, T& out) {
    return detail::read_compound(
        r, expected, [&] { return visit_seq(r, out); }, [&] { return visit_map(r, out); });
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The members alone, into an object the caller has opened. A record whose traits give
  // `as_written` is written in that form wherever it appears, so no writer can skip the rule.
  static void write_members(Writer& w, const T& v) {
    if constexpr (requires { Traits::as_written(v); }) {
      const T written = Traits::as_written(v);
      std::apply([&](const auto&... f) { (write_field(w, f, written), ...); }, Traits::fields);
    } else {
      std::apply([&](const auto&... f) { (write_field(w, f, v), ...); }, Traits::fields);
    }
  }

  static ReadStatus read(const TapeValue& v, T& out) {
    if (v.is_object()) return visit_members(v, out);
    if (v.is_array()) {
      if (kVariantPayload) return invalid_type(Unexpected::sequence(), expected());
      auto items = v.children();
      std::size_t used = 0;
      QUORVAN_JSON_TRY(visit_items(items, out, used));
      if (!items.done()) {
        std::size_t count = v.size();
        return invalid_length(count, elements_in_sequence(used));
      }
      return {};
    }
    return invalid_type(v.unexpected(), expected());
  }

 private:
  template <std::size_t I>
  static constexpr const auto& field() {
    return std::get<I>(Traits::fields);
  }

  template <class F>
  static void write_field(Writer& w, const F& f, const T& v) {
    using M = typename F::value_type;
    const M& member = v.*(f.member);
    if constexpr (requires { member.has_value(); }) {
      if (f.omit_when_absent && !member.has_value()) return;
    }
    if constexpr (std::is_same_v<M, bool>) {
      if (f.omit_when_empty && !member) return;
    } else if constexpr (requires { member.empty(); }) {
      if (f.omit_when_empty && member.empty()) return;
    }
    w.key(f.key);
    Codec<M>::write(w, member);
  }

  template <std::size_t I>
  static void take_default(T& out) {
    const auto& f = field<I>();
    using M = typename std::remove_cvref_t<decltype(f)>::value_type;
    out.*(f.member) = f.make_default != nullptr ? f.make_default() : M{};
  }

  template <class F>
  static void at_field(std::size_t i, F&& f) {
    detail::at_index(i, std::forward<F>(f), std::make_index_sequence<kFieldCount>{});
  }

  // Fields not seen in an object, in declaration order.
  static ReadStatus settle_absent(const std::array<bool, kFieldCount>& seen, T& out) {
    ReadStatus st;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (void)((settle_absent_one<Is>(seen, out, st)) && ...);
    }
    (std::make_index_sequence<kFieldCount>{});
    return st;
  }
  template <std::size_t I>
  static bool settle_absent_one(const std::array<bool, kFieldCount>& seen, T& out, ReadStatus& st) {
    if (seen[I]) return true;
    const auto& f = field<I>();
    if (f.presence == Presence::required) {
      st = missing_field(f.key);
      return false;
    }
    take_default<I>(out);
    return true;
  }

  static ReadStatus visit_map(TextReader& r, T& out) {
    std::array<bool, kFieldCount> seen{};
    MapAccess map(r);
    for (;;) {
      bool more = false;
      std::string_view key;
      QUORVAN_JSON_TRY(map.next_key(more, key));
      if (!more) break;
      std::size_t i = detail::find_name(kKeys, key);
      if (i == kFieldCount) {
        if (Traits::unknown_keys == UnknownKeys::refuse) {
          return unknown_field(key, kKeys.data(), kFieldCount);
        }
        std::string skipped(key);
        QUORVAN_JSON_TRY(r.parse_object_colon());
        QUORVAN_JSON_TRY(detail::with_key(r, skipped, [&] { return r.ignore_value(); }));
        continue;
      }
      if (seen[i]) return duplicate_field(kKeys[i]);
      seen[i] = true;
      QUORVAN_JSON_TRY(r.parse_object_colon());
      ReadStatus st;
      at_field(i, [&](auto I) {
        st = detail::with_key(r, kKeys[I], [&] {
          return Codec<typename std::remove_cvref_t<decltype(field<I>())>::value_type>::read(
              r, out.*(field<I>().member));
        });
      });
      QUORVAN_JSON_TRY(std::move(st));
    }
    return settle_absent(seen, out);
  }

  static ReadStatus visit_seq(TextReader& r, T& out) {
    if constexpr (kVariantPayload) {
      return invalid_type(Unexpected::sequence(), expected());
    } else {
      SeqAccess seq(r);
      ReadStatus st;
      std::size_t first_missing = kFieldCount;
      [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (void)((st = visit_seq_one<Is>(r, seq, out, first_missing), st.ok()) && ...);
      }
      (std::make_index_sequence<kFieldCount>{});
      if (st) return missing_optional(first_missing);
      return st;
    }
  }

  // A short array: a defaulted member takes its default; an optional one is none but still
  // refuses the array unless a required member missing after it is reported first, since
  // "invalid length" counts to the first missing required member.
  template <std::size_t I>
  static ReadStatus left_out(T& out, std::size_t& first_missing) {
    const auto& f = field<I>();
    if (f.presence == Presence::required) {
      return invalid_length(I, detail::with_elements(expected(), kFieldCount));
    }
    take_default<I>(out);
    if (f.presence == Presence::optional && first_missing == kFieldCount) first_missing = I;
    return {};
  }
  static ReadStatus missing_optional(std::size_t first_missing) {
    if (first_missing == kFieldCount) return {};
    return invalid_length(first_missing, detail::with_elements(expected(), kFieldCount));
  }

  template <std::size_t I>
  static ReadStatus visit_seq_one(TextReader& r, SeqAccess& seq, T& out,
                                  std::size_t& first_missing) {
    const auto& f = field<I>();
    bool more = false;
    QUORVAN_JSON_TRY(seq.has_next(more));
    if (!more) return left_out<I>(out, first_missing);
    return detail::with_index(r, I, [&] {
      return Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::read(r, out.*(f.member));
    });
  }

  static ReadStatus visit_members(const TapeValue& members, T& out) {
    std::array<bool, kFieldCount> seen{};
    for (auto m = members.children(); !m.done(); m.advance()) {
      std::string_view key = m.key();
      std::size_t i = detail::find_name(kKeys, key);
      if (i == kFieldCount) {
        if (Traits::unknown_keys == UnknownKeys::refuse) {
          return unknown_field(key, kKeys.data(), kFieldCount);
        }
        continue;
      }
      if (seen[i]) return duplicate_field(kKeys[i]);
      seen[i] = true;
      ReadStatus st;
      at_field(i, [&](auto I) {
        st = Codec<typename std::remove_cvref_t<decltype(field<I>())>::value_type>::read(
            m.value(), out.*(field<I>().member));
      });
      QUORVAN_JSON_TRY(std::move(st));
    }
    return settle_absent(seen, out);
  }

  static ReadStatus visit_items(TapeValue::Cursor& items, T& out, std::size_t& used) {
    ReadStatus st;
    std::size_t first_missing = kFieldCount;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (void)((st = visit_item<Is>(items, out, used, first_missing), st.ok()) && ...);
    }
    (std::make_index_sequence<kFieldCount>{});
    if (st) return missing_optional(first_missing);
    return st;
  }
  template <std::size_t I>
  static ReadStatus visit_item(TapeValue::Cursor& items, T& out, std::size_t& used,
                               std::size_t& first_missing) {
    const auto& f = field<I>();
    if (items.done()) return left_out<I>(out, first_missing);
    TapeValue item = items.value();
    items.advance();
    ++used;
    return Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::read(item,
                                                                              out.*(f.member));
  }
};

// ---- Adjacently tagged enums -----------------------------------------------------------------

template <JsonTaggedEnum T>
struct Codec<T> {
  using Traits = EnumTraits<T>;
  using Alternatives = decltype(T::value);
  static constexpr std::size_t kVariantCount = std::variant_size_v<Alternatives>;
  static_assert(Traits::variants.size() == kVariantCount, "one name per alternative");
  static constexpr std::array<std::string_view, kVariantCount> kTags =
      detail::variant_tags<kVariantCount>(Traits::variants);

  static std::string expected() { return "adjacently tagged enum " + std::string(Traits::name); }

  static ReadStatus read(TextReader& r, T& out) {
    return detail::read_compound(
        r, expected, [&] { return visit_seq(r, out); }, [&] { return visit_map(r, out); });
  }

  // {"<tag key>": tag, "<content key>": payload}; variants without data write only the tag.
  static void write(Writer& w, const T& v) {
    w.begin_object();
    w.key(Traits::tag_key);
    w.string(Traits::variants[v.value.index()].tag);
    std::visit(
        [&](const auto& payload) {
          using A = std::remove_cvref_t<decltype(payload)>;
          if constexpr (!std::is_base_of_v<UnitVariant, A>) {
            w.key(Traits::content_key);
            Codec<A>::write(w, payload);
          }
        },
        v.value);
    w.end_object();
  }

 private:
  enum class Key : std::uint8_t { none, tag, content };

  template <std::size_t I>
  using Alternative = std::variant_alternative_t<I, Alternatives>;

  template <class F>
  static void at_variant(std::size_t i, F&& f) {
    detail::at_index(i, std::forward<F>(f), std::make_index_sequence<kVariantCount>{});
  }

  static std::string unit_expected(std::size_t i) {
    return "unit variant " + std::string(Traits::name) +
           "::" + std::string(Traits::variants[i].name);
  }

  // The tag given as a string.
  static ReadStatus read_identifier(TextReader& r, std::size_t& index) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked != '"') return r.peek_invalid_type("variant identifier");
    r.eat_char();
    std::string_view tag;
    QUORVAN_JSON_TRY(r.parse_str(tag));
    index = detail::find_name(kTags, tag);
    if (index == kVariantCount) return r.fixed(unknown_variant(tag, kTags.data(), kVariantCount));
    return {};
  }

  static ReadStatus read_null(TextReader& r, const std::string& expected_text) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked != 'n') return r.peek_invalid_type(expected_text);
    r.eat_char();
    return r.parse_ident("ull");
  }

  // The tag's value: a string, or an object of one tag key whose value is null.
  static ReadStatus read_tag(TextReader& r, std::size_t& index) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked == '"') return read_identifier(r, index);
    if (*peeked != '{') return r.peek_error(ErrorCode::expected_some_value);
    QUORVAN_JSON_TRY(r.enter_nested());
    r.eat_char();
    QUORVAN_JSON_TRY(read_identifier(r, index));
    QUORVAN_JSON_TRY(r.parse_object_colon());
    QUORVAN_JSON_TRY(read_null(r, "unit"));
    r.leave_nested();
    auto closing = r.parse_whitespace();
    if (!closing) return r.error(ErrorCode::eof_while_parsing_object);
    if (*closing != '}') return r.error(ErrorCode::expected_some_value);
    r.eat_char();
    return {};
  }

  static ReadStatus read_payload(TextReader& r, std::size_t index, T& out) {
    ReadStatus st;
    at_variant(index, [&](auto I) {
      using A = Alternative<I>;
      auto& payload = out.value.template emplace<I>();
      if constexpr (std::is_base_of_v<UnitVariant, A>) {
        std::string expected_text = unit_expected(I);
        auto peeked = r.parse_whitespace();
        if (peeked && *peeked == 'n') {
          st = read_null(r, expected_text);
          return;
        }
        auto refuse_seq = [&]() -> ReadStatus {
          return invalid_type(Unexpected::sequence(), expected_text);
        };
        auto refuse_map = [&]() -> ReadStatus {
          return invalid_type(Unexpected::map(), expected_text);
        };
        st = detail::read_compound(
            r, [&] { return expected_text; }, refuse_seq, refuse_map);
      } else {
        st = Codec<A>::read(r, payload);
      }
    });
    return st;
  }

  static ReadStatus read_payload(const TapeValue& v, std::size_t index, T& out) {
    ReadStatus st;
    at_variant(index, [&](auto I) {
      using A = Alternative<I>;
      auto& payload = out.value.template emplace<I>();
      if constexpr (std::is_base_of_v<UnitVariant, A>) {
        if (!v.is_null()) st = invalid_type(v.unexpected(), unit_expected(I));
      } else {
        st = Codec<A>::read(v, payload);
      }
    });
    return st;
  }

  static ReadStatus missing_payload(std::size_t index, T& out) {
    ReadStatus st;
    at_variant(index, [&](auto I) {
      using A = Alternative<I>;
      if constexpr (std::is_base_of_v<UnitVariant, A>) {
        out.value.template emplace<I>();
      } else {
        st = missing_field(Traits::content_key);
      }
    });
    return st;
  }

  static ReadStatus next_relevant_key(TextReader& r, MapAccess& map, Key& key) {
    for (;;) {
      bool more = false;
      std::string_view name;
      QUORVAN_JSON_TRY(map.next_key(more, name));
      if (!more) {
        key = Key::none;
        return {};
      }
      if (name == Traits::tag_key) {
        key = Key::tag;
        return {};
      }
      if (name == Traits::content_key) {
        key = Key::content;
        return {};
      }
      if (Traits::unknown_keys == UnknownKeys::refuse) {
        return invalid_value(Unexpected::of_string(name),
                             "\"" + std::string(Traits::tag_key) + "\" or \"" +
                                 std::string(Traits::content_key) + "\"");
      }
      std::string skipped(name);
      QUORVAN_JSON_TRY(r.parse_object_colon());
      QUORVAN_JSON_TRY(detail::with_key(r, skipped, [&] { return r.ignore_value(); }));
    }
  }

  static ReadStatus no_more_keys(TextReader& r, MapAccess& map) {
    Key key = Key::none;
    QUORVAN_JSON_TRY(next_relevant_key(r, map, key));
    if (key == Key::tag) return duplicate_field(Traits::tag_key);
    if (key == Key::content) return duplicate_field(Traits::content_key);
    return {};
  }

  static ReadStatus visit_map(TextReader& r, T& out) {
    MapAccess map(r);
    Key first = Key::none;
    QUORVAN_JSON_TRY(next_relevant_key(r, map, first));
    if (first == Key::none) return missing_field(Traits::tag_key);
    std::size_t index = 0;
    if (first == Key::tag) {
      // Tag first: the payload is read straight from the text.
      QUORVAN_JSON_TRY(r.parse_object_colon());
      QUORVAN_JSON_TRY(detail::with_key(r, Traits::tag_key, [&] { return read_tag(r, index); }));
      Key second = Key::none;
      QUORVAN_JSON_TRY(next_relevant_key(r, map, second));
      if (second == Key::tag) return duplicate_field(Traits::tag_key);
      if (second == Key::none) return missing_payload(index, out);
      QUORVAN_JSON_TRY(r.parse_object_colon());
      QUORVAN_JSON_TRY(
          detail::with_key(r, Traits::content_key, [&] { return read_payload(r, index, out); }));
      return no_more_keys(r, map);
    }
    // Payload first: it is buffered whole until the tag says how to read it. Neither a refusal
    // while buffering nor one in the buffered payload has a path: both are reported at the top.
    QUORVAN_JSON_TRY(r.parse_object_colon());
    Tape content;
    QUORVAN_JSON_TRY(read_tape(r, content));
    Key second = Key::none;
    QUORVAN_JSON_TRY(next_relevant_key(r, map, second));
    if (second == Key::content) return duplicate_field(Traits::content_key);
    if (second == Key::none) return missing_field(Traits::tag_key);
    QUORVAN_JSON_TRY(r.parse_object_colon());
    QUORVAN_JSON_TRY(detail::with_key(r, Traits::tag_key, [&] { return read_tag(r, index); }));
    QUORVAN_JSON_TRY(read_payload(content.root(), index, out));
    return no_more_keys(r, map);
  }

  static ReadStatus visit_seq(TextReader& r, T& out) {
    SeqAccess seq(r);
    bool more = false;
    QUORVAN_JSON_TRY(seq.has_next(more));
    if (!more) return invalid_length(0, expected());
    std::size_t index = 0;
    QUORVAN_JSON_TRY(detail::with_index(r, 0, [&] { return read_identifier(r, index); }));
    QUORVAN_JSON_TRY(seq.has_next(more));
    if (!more) return invalid_length(1, expected());
    return detail::with_index(r, 1, [&] { return read_payload(r, index, out); });
  }
};

// ---- Enumerations written as text -----------------------------------------------------------

// A value that travels as a JSON string: `Form` gives `expected()` and `accept(text, out)`, which
// judges the string's text; any other JSON value is an "invalid type" naming what was expected.
template <class Form, class T>
struct StringFormCodec {
  static ReadStatus read(TextReader& r, T& out) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked != '"') return r.peek_invalid_type(Form::expected());
    r.eat_char();
    std::string_view s;
    QUORVAN_JSON_TRY(r.parse_str(s));
    return r.fixed(Form::accept(s, out));
  }
  static ReadStatus read(const TapeValue& v, T& out) {
    std::string_view s;
    if (v.as_string(s)) return Form::accept(s, out);
    return invalid_type(v.unexpected(), Form::expected());
  }
};

template <JsonStringEnum T>
struct Codec<T> : StringFormCodec<Codec<T>, T> {
  using Traits = StringEnumTraits<T>;
  static constexpr std::size_t kCount = Traits::names.size();

  static std::string expected() { return "enum " + std::string(Traits::name); }
  static ReadStatus accept(std::string_view text, T& out) {
    std::size_t i = detail::find_name(Traits::names, text);
    if (i == kCount) return unknown_variant(text, Traits::names.data(), kCount);
    out = static_cast<T>(i);
    return {};
  }
  static void write(Writer& w, T v) { w.string(Traits::names[static_cast<std::size_t>(v)]); }
};

// ---- Internally tagged enums ----------------------------------------------------------------

template <JsonInternallyTagged T>
struct Codec<T> {
  using Traits = InternalTagTraits<T>;
  using Alternatives = decltype(T::value);
  static constexpr std::size_t kVariantCount = std::variant_size_v<Alternatives>;
  static_assert(Traits::variants.size() == kVariantCount, "one name per alternative");
  static constexpr std::array<std::string_view, kVariantCount> kTags =
      detail::variant_tags<kVariantCount>(Traits::variants);

  static std::string expected() { return "internally tagged enum " + std::string(Traits::name); }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    w.key(Traits::tag_key);
    w.string(Traits::variants[v.value.index()].tag);
    std::visit(
        [&](const auto& payload) {
          using A = std::remove_cvref_t<decltype(payload)>;
          if constexpr (!std::is_base_of_v<UnitVariant, A>) Codec<A>::write_members(w, payload);
        },
        v.value);
    w.end_object();
  }

  // The tag may stand anywhere in the object, so the object is buffered first.
  static ReadStatus read(TextReader& r, T& out) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked != '{') return r.peek_invalid_type(expected());
    Tape whole;
    QUORVAN_JSON_TRY(read_tape(r, whole));
    return r.fixed(read(whole.root(), out));
  }

  static ReadStatus read(const TapeValue& v, T& out) {
    if (!v.is_object()) return invalid_type(v.unexpected(), expected());
    std::optional<TapeValue> tag;
    for (auto m = v.children(); !m.done(); m.advance()) {
      if (m.key() != Traits::tag_key) continue;
      if (tag) return duplicate_field(Traits::tag_key);
      tag = m.value();
    }
    if (!tag) return missing_field(Traits::tag_key);
    std::string_view name;
    if (!tag->as_string(name)) return invalid_type(tag->unexpected(), "variant identifier");
    std::size_t index = detail::find_name(kTags, name);
    if (index == kVariantCount) return unknown_variant(name, kTags.data(), kVariantCount);
    // The alternative's record reads the members other than the tag.
    TapeValue rest = v.without_key(Traits::tag_key);
    ReadStatus st;
    detail::at_index(
        index,
        [&](auto I) {
          using A = std::variant_alternative_t<I, Alternatives>;
          auto& payload = out.value.template emplace<I>();
          if constexpr (std::is_base_of_v<UnitVariant, A>) {
            auto first = rest.children();
            if (!first.done() && Traits::unknown_keys == UnknownKeys::refuse) {
              st = unknown_field(first.key(), &Traits::tag_key, 1);
            }
          } else {
            st = Codec<A>::read(rest, payload);
          }
        },
        std::make_index_sequence<kVariantCount>{});
    return st;
  }
};

// ---- Entry points ----------------------------------------------------------------------------

enum class ErrorPaths : std::uint8_t { omit, keep };

// Reads one JSON text holding exactly one T (white space around it, nothing after it).
template <class T>
Result<T, ReadError> read_json(std::string_view text, ErrorPaths paths = ErrorPaths::omit) {
  ValuePath path;
  TextReader reader(text, paths == ErrorPaths::keep ? &path : nullptr);
  T out{};
  ReadStatus st = Codec<T>::read(reader, out);
  if (st) st = reader.finish();
  if (!st) {
    reader.note_path(st.error());
    return fail(std::move(st.error()));
  }
  return out;
}

// Writes a T as compact JSON.
template <class T>
std::string write_json(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// The length of T's compact JSON, counted without writing it.
template <class T>
std::size_t json_size(const T& value) {
  Writer w = Writer::counter();
  Codec<T>::write(w, value);
  return w.size();
}

// Appends a T as compact JSON to `out`.
template <class T>
void append_json(std::string& out, const T& value) {
  Writer w(std::move(out));
  Codec<T>::write(w, value);
  out = w.take();
}

// Reads a T from a buffered value; errors carry no position.
template <class T>
Result<T, ReadError> read_buffered(const Value& value) {
  auto tape = tape_of(value);
  if (!tape) return fail(std::move(tape.error()));
  T out{};
  ReadStatus st = Codec<T>::read(tape->root(), out);
  if (!st) return fail(std::move(st.error()));
  return out;
}

}  // namespace quorvan::base::json
