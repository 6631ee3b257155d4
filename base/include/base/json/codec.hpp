#pragma once

// What every typed codec shares: the Codec template, the traits that records and enums are
// declared with, and the reading steps the codecs are built from. Codec<T> reads T from JSON
// text or from a buffered value with identical results and messages, and writes it as compact
// JSON.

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
#include "base/try.hpp"

namespace quorvan::base::json {

enum class Presence : std::uint8_t {
  required,   // absent: "missing field"; short array: "invalid length"
  optional,   // absent or null: none; short array: refused ("invalid length" at this member:
              // a member given by position must be there even when it is null)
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
  bool install_required = false;  // required when read by the install library's rules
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
// Optional with the default "absent": null or left out (also at the end of an array) is none, and
// writers leave the key out when the member is none.
template <class R, class T>
constexpr FieldSpec<R, std::optional<T>> absent_by_default(std::string_view key,
                                                           std::optional<T> R::*member) {
  return {key, member, Presence::defaulted, nullptr, true};
}
// Defaulted for the route service's readers, required for the install library's.
template <class R, class T>
constexpr FieldSpec<R, T> required_by_install(std::string_view key, T R::*member) {
  return {key, member, Presence::defaulted, nullptr, false, false, true};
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

// Specialise with: name and a tuple `fields` of FieldSpec; `shape` (named unless given),
// `unknown_keys` (refuse unless given) and `client_unknown_keys` (skip unless given) may be left
// out. A record the route service names otherwise gives that name as `service_name`; the install
// library's readers use `name`.
template <class T>
struct RecordTraits;

struct VariantName {
  std::string_view tag;   // the text under the tag key
  std::string_view name;  // the variant's own name, used in messages
};

// Specialise with: name, tag_key, content_key, unknown_keys (refuse unless given) and an array
// `variants`, one per alternative of the enum's `value` member (a std::variant), in declaration
// order.
template <class T>
struct EnumTraits;

// Specialise with: name, tag_key, unknown_keys (refuse unless given) and an array `variants`, one
// per alternative of the type's `value` member (a std::variant of records or UnitVariant), in
// declaration order. The object holds the tag key first, then the members of the alternative's
// record.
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
// the order of its values (0, 1, ...). The value travels as its text; with `unit_object` true an
// object whose only key is the name and whose value is null reads as well.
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

// What traits that leave them out stand for: a named record, unknown keys refused.
template <class Traits>
constexpr RecordShape shape_of() {
  if constexpr (requires { Traits::shape; }) {
    return Traits::shape;
  } else {
    return RecordShape::named;
  }
}
// Under the client's rules a record skips unknown keys unless its traits give
// `client_unknown_keys`: the records the client reads strictly.
template <class Traits>
constexpr UnknownKeys unknown_keys_of(ReadRules rules = ReadRules::service) {
  if (rules == ReadRules::client) {
    if constexpr (requires { Traits::client_unknown_keys; }) {
      return Traits::client_unknown_keys;
    } else {
      return UnknownKeys::skip;
    }
  }
  if constexpr (requires { Traits::unknown_keys; }) {
    return Traits::unknown_keys;
  } else {
    return UnknownKeys::refuse;
  }
}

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

}  // namespace quorvan::base::json
