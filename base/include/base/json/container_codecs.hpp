#pragma once

// Codecs of optional values, lists, fixed-length arrays and maps.

#include <array>
#include <cstddef>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"

namespace quorvan::base::json {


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

namespace detail {

// The elements of a list read from text gather in a buffer kept per thread and nesting depth,
// then move once into a list of exactly their count: the list never regrows, and its buffer's
// room is reused by the next list of the same kind. A buffer grown past 64 KiB is given back, so
// a large read holds no memory after it.
template <class T>
class ListScratch {
 public:
  ListScratch() : depth_(depth()++) {
    auto& all = buffers();
    if (all.size() <= depth_) all.emplace_back();
  }
  ~ListScratch() {
    std::vector<T>& mine = items();
    mine.clear();
    if (mine.capacity() * sizeof(T) > kKeptBytes) std::vector<T>().swap(mine);
    --depth();
  }
  ListScratch(const ListScratch&) = delete;
  ListScratch& operator=(const ListScratch&) = delete;

  std::vector<T>& items() { return buffers()[depth_]; }

 private:
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  // A deque, so a deeper list adding its buffer leaves the shallower ones where they are.
  static std::deque<std::vector<T>>& buffers() {
    thread_local std::deque<std::vector<T>> all;
    return all;
  }
  static std::size_t& depth() {
    thread_local std::size_t current = 0;
    return current;
  }
  std::size_t depth_;
};

}  // namespace detail

// A list of any length, elements in array order.
template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static ReadStatus read(TextReader& r, std::vector<T>& out) {
    out.clear();
    detail::ListScratch<T> scratch;
    std::vector<T>& items = scratch.items();
    QUORVAN_JSON_TRY(detail::read_container(r, true, expected, [&]() -> ReadStatus {
      SeqAccess seq(r);
      for (std::size_t i = 0;; ++i) {
        bool more = false;
        QUORVAN_JSON_TRY(seq.has_next(more));
        if (!more) return {};
        T& item = items.emplace_back();
        QUORVAN_JSON_TRY(detail::with_index(r, i, [&] { return Codec<T>::read(r, item); }));
      }
    }));
    out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return {};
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
// Any ordering of the keys (a transparent one lets lookups go by view).
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  static std::string expected() { return "a map"; }
  static ReadStatus read(TextReader& r, std::map<std::string, T, Compare>& out) {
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
  static ReadStatus read(const TapeValue& v, std::map<std::string, T, Compare>& out) {
    if (!v.is_object()) return invalid_type(v.unexpected(), expected());
    out.clear();
    for (auto m = v.children(); !m.done(); m.advance()) {
      T item{};
      QUORVAN_JSON_TRY(Codec<T>::read(m.value(), item));
      out.insert_or_assign(std::string(m.key()), std::move(item));
    }
    return {};
  }
  static void write(Writer& w, const std::map<std::string, T, Compare>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

}  // namespace quorvan::base::json
