#pragma once

// The compact parts of a JSON document held in memory: a text in eight bytes and a box that
// keeps a container behind one pointer, so that a node of a document is 16 bytes and a member 24
// rather than the dozens a standard string or vector in each node would cost.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvan::base::json {

// A string in eight bytes: up to seven bytes inline, a longer one in an allocation of its own
// with its length ahead. Keys and string values are mostly short, so most need no allocation.
class Text {
 public:
  Text() noexcept = default;  // empty
  // Implicit, as a std::string is made from what reads as a string.
  Text(std::string_view text);  // NOLINT(google-explicit-constructor)
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, Text> &&
             !std::is_same_v<S, std::string_view>)
  Text(const S& text) : Text(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  Text(const Text& other) : Text(other.view()) {}
  Text(Text&& other) noexcept : word_(std::exchange(other.word_, kEmpty)) {}
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text() { release(); }

  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT: a text reads as one
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  const char* data() const { return view().data(); }
  char operator[](std::size_t at) const { return view()[at]; }
  friend std::ostream& operator<<(std::ostream& out, const Text& text);

  // Against a Text, and against whatever reads as a string without turning it into a Text
  // first: a literal, a std::string, a view.
  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
    return a.view() <=> b.view();
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, Text>)
  friend bool operator==(const Text& a, const S& b) {
    return a.view() == std::string_view(b);
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, Text>)
  friend std::strong_ordering operator<=>(const Text& a, const S& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  // Inline, the low byte holds the length shifted left with the low bit set, and the bytes after
  // it the text; otherwise the word is the allocation's address, whose low bit is clear.
  static_assert(std::endian::native == std::endian::little);
  static constexpr std::size_t kInlineLimit = sizeof(std::uint64_t) - 1;
  static constexpr std::uint64_t kEmpty = 1;
  bool is_inline() const { return (word_ & 1) != 0; }
  void release() noexcept;

  std::uint64_t word_ = kEmpty;
};

// A container held behind one pointer; an empty box holds nothing until it is first changed,
// and reads as an empty container. Its members are instantiated only where used, so `T` may
// hold the type whose node holds the box.
template <class T>
class Boxed {
 public:
  Boxed() noexcept = default;
  Boxed(T value) : held_(std::make_unique<T>(std::move(value))) {}  // NOLINT: a T is a boxed T
  Boxed(const Boxed& other) : held_(other.held_ ? std::make_unique<T>(*other.held_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) *this = Boxed(other);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& get() const {
    static const T kNone;
    return held_ ? *held_ : kNone;
  }
  T& get() {
    if (!held_) held_ = std::make_unique<T>();
    return *held_;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  std::unique_ptr<T> held_;
};

}  // namespace quorvan::base::json
