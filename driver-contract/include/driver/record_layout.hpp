#pragma once

// One table per fixed-layout little-endian record: where each member sits, which bytes are
// reserved (must be zero), which words hold a fixed value and which bytes the record's own code
// handles (length words, nested records). The encoder and the decoder's member reading are both
// driven by the table, so an offset is written once. The table must cover its bytes exactly once,
// in offset order; a gap or an overlap fails to compile.
//
// The semantic checks stay with each record's decoder, in the order it needs: the layout offers
// the header, the reserved bytes and the fixed words as separate checks for it to place.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/little_endian.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver::layout {

// Writes fields at fixed offsets into a zero-filled record.
class Out {
 public:
  explicit Out(std::size_t size) : bytes_(size, 0) {}
  // The 8-byte header: tag, version, length.
  void header(std::string_view tag, std::uint16_t version, std::uint16_t length) {
    for (std::size_t i = 0; i < 4 && i < tag.size(); ++i) {
      bytes_[i] = static_cast<std::uint8_t>(tag[i]);
    }
    u16(4, version);
    u16(6, length);
  }
  void u8(std::size_t at, std::uint8_t value) { bytes_[at] = value; }
  void u16(std::size_t at, std::uint16_t value) { word(at, value); }
  void u32(std::size_t at, std::uint32_t value) { word(at, value); }
  void u64(std::size_t at, std::uint64_t value) { word(at, value); }
  template <std::unsigned_integral W>
  void word(std::size_t at, W value) {
    base::store_le<W>(bytes_.data() + at, value);
  }
  void put(std::size_t at, ByteView value) {
    if (!value.empty()) std::memcpy(bytes_.data() + at, value.data(), value.size());
  }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Reads fields at fixed offsets; the caller has checked the size.
class In {
 public:
  explicit In(ByteView bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t u8(std::size_t at) const { return bytes_[at]; }
  std::uint16_t u16(std::size_t at) const { return word<std::uint16_t>(at); }
  std::uint32_t u32(std::size_t at) const { return word<std::uint32_t>(at); }
  std::uint64_t u64(std::size_t at) const { return word<std::uint64_t>(at); }
  template <std::unsigned_integral W>
  W word(std::size_t at) const {
    return base::load_le<W>(bytes_.data() + at);
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> arr(std::size_t at) const {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes_.data() + at, N);
    return out;
  }
  Bytes range(std::size_t at, std::size_t size) const {
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  bool zero(std::size_t at, std::size_t size) const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(at + size),
                       [](std::uint8_t b) { return b == 0; });
  }
  bool nonzero(std::size_t at, std::size_t size) const { return !zero(at, size); }
  bool tag_is(std::string_view tag) const {
    return bytes_.size() >= 4 && tag.size() == 4 && std::memcmp(bytes_.data(), tag.data(), 4) == 0;
  }

 private:
  ByteView bytes_;
};

// ---- Entries --------------------------------------------------------------------------------

template <class M>
struct ByteArray : std::false_type {};
template <std::size_t N>
struct ByteArray<std::array<std::uint8_t, N>> : std::true_type {};

template <class M>
concept Storable = std::same_as<M, std::uint8_t> || std::same_as<M, std::uint16_t> ||
    std::same_as<M, std::uint32_t> || std::same_as<M, std::uint64_t> || ByteArray<M>::value;

// What an entry does unless it says otherwise: nothing to write or read, no check to fail.
struct Inert {
  static constexpr bool is_reserved = false;
  void write(Out&, const auto&, std::size_t) const {}
  void read(const In&, auto&, std::size_t) const {}
  bool clear(const In&, std::size_t) const { return true; }
  bool holds(const In&, std::size_t) const { return true; }
};

// A member stored at `at`: a little-endian word or a byte array copied as it is.
template <class T, Storable M>
struct Field : Inert {
  std::size_t at;
  M T::*member;

  constexpr std::size_t width() const {
    if constexpr (ByteArray<M>::value) {
      return std::tuple_size_v<M>;
    } else {
      return sizeof(M);
    }
  }
  void write(Out& out, const T& record, std::size_t base) const {
    if constexpr (ByteArray<M>::value) {
      out.put(base + at, ByteView(record.*member));
    } else {
      out.word(base + at, record.*member);
    }
  }
  void read(const In& in, T& record, std::size_t base) const {
    if constexpr (ByteArray<M>::value) {
      record.*member = in.arr<std::tuple_size_v<M>>(base + at);
    } else {
      record.*member = in.word<M>(base + at);
    }
  }
};

// Bytes that must be zero; the encoder leaves them zero.
struct Reserved : Inert {
  static constexpr bool is_reserved = true;
  std::size_t at;
  std::size_t size;

  constexpr std::size_t width() const { return size; }
  bool clear(const In& in, std::size_t base) const { return in.zero(base + at, size); }
};

// A word with one fixed value (a marker or a self-described kind and length).
template <std::unsigned_integral W>
struct Constant : Inert {
  std::size_t at;
  W value;

  constexpr std::size_t width() const { return sizeof(W); }
  void write(Out& out, const auto&, std::size_t base) const { out.word(base + at, value); }
  bool holds(const In& in, std::size_t base) const { return in.word<W>(base + at) == value; }
};

// Bytes the record's own code writes and reads (a length or count word, a nested record).
struct Hand : Inert {
  std::size_t at;
  std::size_t size;

  constexpr std::size_t width() const { return size; }
};

template <class T, Storable M>
consteval Field<T, M> field(std::size_t at, M T::*member) {
  return {{}, at, member};
}
consteval Reserved reserved(std::size_t at, std::size_t size) {
  return {{}, at, size};
}
template <std::unsigned_integral W>
consteval Constant<W> constant(std::size_t at, W value) {
  return {{}, at, value};
}
consteval Hand hand(std::size_t at, std::size_t size) {
  return {{}, at, size};
}

// ---- The table ------------------------------------------------------------------------------

inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kRequestIdAt = 8;

template <class T, class... E>
struct Layout {
  bool has_header = false;
  std::string_view tag;  // empty when the tag depends on the record's kind
  std::uint16_t version = 0;
  std::size_t begin = 0;  // the entries cover [begin, end)
  std::size_t end = 0;
  std::tuple<E...> entries;

  constexpr bool tiles() const {
    std::size_t cursor = begin;
    bool in_order = true;
    std::apply(
        [&](const auto&... entry) {
          ((in_order = in_order && entry.at == cursor, cursor += entry.width()), ...);
        },
        entries);
    return in_order && cursor == end;
  }

  // A fixed-size record: header (if any) with the layout's size as length, then the table.
  Bytes encode(const T& record, std::string_view as_tag = {}) const {
    Out out(end);
    if (has_header) {
      write(out, record, end, as_tag);
    } else {
      write_at(out, record);
    }
    return out.take();
  }
  // Header with `length` in its length word, then every field and fixed word.
  void write(Out& out, const T& record, std::size_t length, std::string_view as_tag = {}) const {
    out.header(as_tag.empty() ? tag : as_tag, version, static_cast<std::uint16_t>(length));
    write_at(out, record);
  }
  // Every field and fixed word, `base` bytes into the record.
  void write_at(Out& out, const T& record, std::size_t base = 0) const {
    std::apply([&](const auto&... entry) { (entry.write(out, record, base), ...); }, entries);
  }

  // Every field, `base` bytes into the record; the caller has checked the size.
  T read(const In& in, std::size_t base = 0) const {
    T record{};
    read_into(in, record, base);
    return record;
  }
  void read_into(const In& in, T& record, std::size_t base = 0) const {
    std::apply([&](const auto&... entry) { (entry.read(in, record, base), ...); }, entries);
  }

  // Tag, version, and a length word equal to both the record's size and the layout's.
  bool header_is(const In& in, std::string_view as_tag = {}) const {
    return in.size() == end && header_names(in, end, as_tag);
  }
  // The common request header: as header_is, with a non-zero request id.
  bool request_header_is(const In& in, std::string_view as_tag = {}) const {
    return header_is(in, as_tag) && in.u64(kRequestIdAt) != 0;
  }
  // A request with a variable part: at least the fixed part, at most 0xFFFF bytes, the length
  // word equal to the size, a non-zero request id.
  bool variable_request_header_is(const In& in) const {
    return in.size() >= end && in.size() <= 0xFFFF && header_names(in, in.size(), tag) &&
           in.u64(kRequestIdAt) != 0;
  }
  // A record whose length word names only its fixed part, followed by a variable part.
  bool header_leads(const In& in) const { return in.size() >= end && header_names(in, end, tag); }

  // Every reserved range is zero.
  bool reserved_clear(const In& in, std::size_t base = 0) const {
    return std::apply([&](const auto&... entry) { return (entry.clear(in, base) && ...); },
                      entries);
  }
  // The `nth` reserved range (in table order) is zero, for decoders that check reserved bytes
  // between other fields.
  bool reserved_clear_nth(const In& in, std::size_t nth) const {
    std::size_t seen = 0;
    bool clear = true;
    std::apply(
        [&](const auto&... entry) {
          (
              [&](const auto& one) {
                if constexpr (std::remove_cvref_t<decltype(one)>::is_reserved) {
                  if (seen++ == nth) clear = one.clear(in, 0);
                }
              }(entry),
              ...);
        },
        entries);
    return clear;
  }
  // Every fixed word holds its value.
  bool constants_hold(const In& in, std::size_t base = 0) const {
    return std::apply([&](const auto&... entry) { return (entry.holds(in, base) && ...); },
                      entries);
  }

 private:
  bool header_names(const In& in, std::size_t length, std::string_view as_tag) const {
    return in.tag_is(as_tag.empty() ? tag : as_tag) && in.u16(4) == version && in.u16(6) == length;
  }
};

// Reached only when a table leaves a gap, overlaps or runs past its end: compilation stops here.
void layout_entries_must_cover_the_record_once_in_order();

// A record with the 8-byte header; its entries cover [8, size).
template <class T, class... E>
consteval Layout<T, E...> record(std::string_view tag, std::uint16_t version, std::size_t size,
                                 E... entries) {
  Layout<T, E...> table{true, tag, version, kHeaderBytes, size, {entries...}};
  if (!table.tiles()) layout_entries_must_cover_the_record_once_in_order();
  return table;
}

// A headerless run of bytes [begin, end): a record without the common header, an item of a
// variable part, or one section of a record whose shape depends on its kind.
template <class T, class... E>
consteval Layout<T, E...> block(std::size_t begin, std::size_t end, E... entries) {
  Layout<T, E...> table{false, {}, 0, begin, end, {entries...}};
  if (!table.tiles()) layout_entries_must_cover_the_record_once_in_order();
  return table;
}

}  // namespace quorvan::driver::layout
