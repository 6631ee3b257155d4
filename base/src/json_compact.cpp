#include <cstring>
#include <new>
#include <ostream>

#include "base/json/compact.hpp"

namespace quorvan::base::json {

Text::Text(std::string_view text) {
  if (text.size() <= kInlineLimit) {
    word_ = std::uint64_t{text.size()} << 1 | 1;
    if (!text.empty()) std::memcpy(reinterpret_cast<char*>(&word_) + 1, text.data(), text.size());
    return;
  }
  // The default alignment of operator new keeps the address's low bit clear.
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 2);
  char* block = static_cast<char*>(::operator new(sizeof(std::size_t) + text.size()));
  const std::size_t size = text.size();
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, text.data(), size);
  word_ = reinterpret_cast<std::uintptr_t>(block);
}

Text& Text::operator=(const Text& other) {
  if (this != &other) *this = Text(other.view());
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    word_ = std::exchange(other.word_, kEmpty);
  }
  return *this;
}

std::string_view Text::view() const {
  if (is_inline()) {
    return std::string_view(reinterpret_cast<const char*>(&word_) + 1,
                            static_cast<std::size_t>(word_ & 0xff) >> 1);
  }
  const char* block = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(word_));
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return std::string_view(block + sizeof size, size);
}

std::ostream& operator<<(std::ostream& out, const Text& text) {
  return out << text.view();
}

void Text::release() noexcept {
  if (!is_inline()) ::operator delete(reinterpret_cast<void*>(static_cast<std::uintptr_t>(word_)));
  word_ = kEmpty;
}

}  // namespace quorvan::base::json
