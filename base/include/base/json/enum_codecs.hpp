#pragma once

// Codecs of enumerations: adjacently tagged (EnumTraits), written as text (StringEnumTraits)
// and internally tagged (InternalTagTraits).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/codec.hpp"
#include "base/json/record_codecs.hpp"

namespace quorvan::base::json {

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
      if (detail::unknown_keys_of<Traits>(r.rules()) == UnknownKeys::refuse) {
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
  using Text = StringFormCodec<Codec<T>, T>;
  static constexpr std::size_t kCount = Traits::names.size();
  static constexpr bool kUnitObject = [] {
    if constexpr (requires { Traits::unit_object; }) {
      return Traits::unit_object;
    } else {
      return false;
    }
  }();

  // Under the client's rules only: the {"name": null} form too, and any other value that is not
  // a string, an empty object or one with a second key refused as no value of the enum at all.
  static constexpr bool kClientUnitObject = [] {
    if constexpr (requires { Traits::client_unit_object; }) {
      return Traits::client_unit_object;
    } else {
      return false;
    }
  }();

  static std::string expected() { return "enum " + std::string(Traits::name); }
  static ReadStatus accept(std::string_view text, T& out) {
    std::size_t i = detail::find_name(Traits::names, text);
    if (i == kCount) return unknown_variant(text, Traits::names.data(), kCount);
    out = static_cast<T>(i);
    return {};
  }
  static ReadStatus read(TextReader& r, T& out) {
    if constexpr (kClientUnitObject) {
      if (r.rules() == ReadRules::client) return read_by_client_rules(r, out);
    }
    if constexpr (kUnitObject) {
      auto peeked = r.parse_whitespace();
      if (peeked && *peeked == '{') {
        Tape whole;
        QUORVAN_JSON_TRY(read_tape(r, whole));
        return r.fixed(read(whole.root(), out));
      }
    }
    return Text::read(r, out);
  }
  // {"name": null}: one key, the name, and null.
  static ReadStatus read(const TapeValue& v, T& out) {
    if constexpr (kUnitObject) {
      if (v.is_object()) {
        if (v.size() != 1) return invalid_length(v.size(), expected());
        auto member = v.children();
        if (!member.value().is_null()) {
          return invalid_type(member.value().unexpected(), "unit variant");
        }
        return accept(member.key(), out);
      }
    }
    return Text::read(v, out);
  }
  static void write(Writer& w, T v) { w.string(Traits::names[static_cast<std::size_t>(v)]); }

 private:
  static ReadStatus read_by_client_rules(TextReader& r, T& out) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked == '"') return Text::read(r, out);
    if (*peeked != '{') return r.peek_error(ErrorCode::expected_some_value);
    Tape whole;
    QUORVAN_JSON_TRY(read_tape(r, whole));
    const TapeValue object = whole.root();
    if (object.size() != 1) return r.error(ErrorCode::expected_some_value);
    auto member = object.children();
    if (!member.value().is_null()) {
      return r.fixed(invalid_type(member.value().unexpected(), "unit variant"));
    }
    return r.fixed(accept(member.key(), out));
  }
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
            if (!first.done() && detail::unknown_keys_of<Traits>() == UnknownKeys::refuse) {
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

}  // namespace quorvan::base::json
