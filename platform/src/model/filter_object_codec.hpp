#pragma once

// The byte form the filtering engine models keep their objects in: the in-process engine's store
// file and the machine-wide engine's state both write providers, sublayers, callouts, filters and
// provider contexts with these, field by field, little-endian.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::platform::filtering::codec {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { base::append_le<std::uint16_t>(out_, v); }
  void u32(std::uint32_t v) { base::append_le<std::uint32_t>(out_, v); }
  void u64(std::uint64_t v) { base::append_le<std::uint64_t>(out_, v); }
  void bytes(const std::vector<std::uint8_t>& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.append(b.begin(), b.end());
  }
  void text(const std::string& t) {
    u32(static_cast<std::uint32_t>(t.size()));
    out_ += t;
  }
  void guid(const Guid& g) {
    u32(g.data1);
    u16(g.data2);
    u16(g.data3);
    for (auto b : g.data4) u8(b);
  }
  void maybe(const std::optional<Guid>& g) {
    u8(g ? 1 : 0);
    if (g) guid(*g);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what Writer wrote; any short or malformed field makes it not ok, and every later read
// yields zero values.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == in_.size(); }
  std::uint8_t u8() { return word<std::uint8_t>(); }
  std::uint16_t u16() { return word<std::uint16_t>(); }
  std::uint32_t u32() { return word<std::uint32_t>(); }
  std::uint64_t u64() { return word<std::uint64_t>(); }
  std::vector<std::uint8_t> bytes() {
    const std::uint32_t n = u32();
    if (!take(n)) return {};
    return {in_.begin() + static_cast<std::ptrdiff_t>(at_ - n),
            in_.begin() + static_cast<std::ptrdiff_t>(at_)};
  }
  std::string text() {
    const std::uint32_t n = u32();
    if (!take(n)) return {};
    return std::string(in_.substr(at_ - n, n));
  }
  Guid guid() {
    Guid g;
    g.data1 = u32();
    g.data2 = u16();
    g.data3 = u16();
    for (auto& b : g.data4) b = u8();
    return g;
  }
  std::optional<Guid> maybe() {
    const std::uint8_t present = u8();
    if (present > 1) ok_ = false;
    if (present == 1) return guid();
    return std::nullopt;
  }
  // A count of items each at least `least` bytes long, refused when the rest cannot hold them.
  std::uint32_t count(std::size_t least) {
    const std::uint32_t n = u32();
    if (ok_ && static_cast<std::uint64_t>(n) * least > in_.size() - at_) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  template <class T>
  T word() {
    if (!take(sizeof(T))) return 0;
    return base::load_le<T>(reinterpret_cast<const std::uint8_t*>(in_.data()) + at_ - sizeof(T));
  }
  bool take(std::size_t n) {
    if (!ok_ || in_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The smallest a written object can be, for Reader::count.
inline constexpr std::size_t kLeastObjectBytes = 16;

void write_object(Writer& w, const Provider& p);
void read_object(Reader& r, Provider& p);
void write_object(Writer& w, const Sublayer& s);
void read_object(Reader& r, Sublayer& s);
void write_object(Writer& w, const Callout& c);
void read_object(Reader& r, Callout& c);
void write_object(Writer& w, const Filter& f);
void read_object(Reader& r, Filter& f);
void write_object(Writer& w, const ProviderContext& c);
void read_object(Reader& r, ProviderContext& c);

}  // namespace quorvan::platform::filtering::codec
