#pragma once

// The codec of records declared by RecordTraits: read from an object in any key order or from an
// array in field order, written as an object with the keys in declaration order.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json/codec.hpp"

namespace quorvan::base::json {


template <JsonRecord T>
struct Codec<T> {
  using Traits = RecordTraits<T>;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Traits::fields)>;
  static constexpr std::array<std::string_view, kFieldCount> kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kFieldCount>{f.key...}; },
      Traits::fields);
  static constexpr bool kVariantPayload =
      detail::shape_of<Traits>() == RecordShape::variant_payload;

  static std::string expected() { return expected(true); }
  // The name the reading side gives the record.
  static std::string expected(bool install) {
    std::string_view name = Traits::name;
    if constexpr (requires { Traits::service_name; }) {
      if (!install) name = Traits::service_name;
    }
    return std::string(kVariantPayload ? "struct variant " : "struct ") + std::string(name);
  }

  static ReadStatus read(TextReader& r, T& out) {
    const bool install = r.install_rules();
    return detail::read_compound(
        r, [&] { return expected(install); }, [&] { return visit_seq(r, out); },
        [&] { return visit_map(r, out); });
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

  // A buffered value is read by the route service's rules: no reader says otherwise.
  static ReadStatus read(const TapeValue& v, T& out) {
    if (v.is_object()) return visit_members(v, out);
    if (v.is_array()) {
      if (kVariantPayload) return invalid_type(Unexpected::sequence(), expected(false));
      auto items = v.children();
      std::size_t used = 0;
      QUORVAN_JSON_TRY(visit_items(items, out, used));
      if (!items.done()) {
        std::size_t count = v.size();
        return invalid_length(count, elements_in_sequence(used));
      }
      return {};
    }
    return invalid_type(v.unexpected(), expected(false));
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
  static ReadStatus settle_absent(const std::array<bool, kFieldCount>& seen, T& out,
                                  bool install) {
    ReadStatus st;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (void)((settle_absent_one<Is>(seen, out, st, install)) && ...);
    }
    (std::make_index_sequence<kFieldCount>{});
    return st;
  }
  template <std::size_t I>
  static bool settle_absent_one(const std::array<bool, kFieldCount>& seen, T& out, ReadStatus& st,
                                bool install) {
    if (seen[I]) return true;
    const auto& f = field<I>();
    if (f.presence == Presence::required || (install && f.install_required)) {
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
        if (detail::unknown_keys_of<Traits>(r.rules()) == UnknownKeys::refuse) {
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
    return settle_absent(seen, out, r.install_rules());
  }

  static ReadStatus visit_seq(TextReader& r, T& out) {
    if constexpr (kVariantPayload) {
      return invalid_type(Unexpected::sequence(), expected(r.install_rules()));
    } else {
      SeqAccess seq(r);
      ReadStatus st;
      [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (void)((st = visit_seq_one<Is>(r, seq, out), st.ok()) && ...);
      }
      (std::make_index_sequence<kFieldCount>{});
      return st;
    }
  }

  // A short array: only a member with a default may be left out; an optional one given by
  // position must be there (null when absent), so the count is that of the values read.
  template <std::size_t I>
  static ReadStatus left_out(T& out, bool install) {
    const auto& f = field<I>();
    if (f.presence != Presence::defaulted || (install && f.install_required)) {
      return invalid_length(I, detail::with_elements(expected(install), kFieldCount));
    }
    take_default<I>(out);
    return {};
  }

  template <std::size_t I>
  static ReadStatus visit_seq_one(TextReader& r, SeqAccess& seq, T& out) {
    const auto& f = field<I>();
    bool more = false;
    QUORVAN_JSON_TRY(seq.has_next(more));
    if (!more) return left_out<I>(out, r.install_rules());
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
        if (detail::unknown_keys_of<Traits>() == UnknownKeys::refuse) {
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
    return settle_absent(seen, out, false);
  }

  static ReadStatus visit_items(TapeValue::Cursor& items, T& out, std::size_t& used) {
    ReadStatus st;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (void)((st = visit_item<Is>(items, out, used), st.ok()) && ...);
    }
    (std::make_index_sequence<kFieldCount>{});
    return st;
  }
  template <std::size_t I>
  static ReadStatus visit_item(TapeValue::Cursor& items, T& out, std::size_t& used) {
    const auto& f = field<I>();
    if (items.done()) return left_out<I>(out, false);
    TapeValue item = items.value();
    items.advance();
    ++used;
    return Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::read(item,
                                                                              out.*(f.member));
  }
};

}  // namespace quorvan::base::json
