/*
 * Converts between UTF-16 and UTF-8 and lowercases UTF-8, with one shared encoder that writes a
 * code point as one to four bytes. The strict conversions return nullopt at the first malformed
 * unit or sequence, while the lossy ones put in U+FFFD and go on. Lowercasing first passes its
 * input through the lossy repair, so its own decoding loop needs no validity checks. Empty input
 * gives an empty string, not a failure.
 */
#include "platform/utf16.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "platform/text_case.hpp"

namespace quorvan::platform {
namespace {

// Checks nothing itself: the caller must pass a code point up to U+10FFFF that is no surrogate.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes UTF-16; an unpaired surrogate is U+FFFD when `lossy`, else the decoding fails.
std::optional<std::string> decode(std::u16string_view text, bool lossy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // The bound on i + 1 comes before the read of the next unit, so a high surrogate at the very
    // end counts as unpaired. For D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                           (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_from_utf16(std::u16string_view text) {
  return decode(text, false);
}

std::string utf8_from_utf16_lossy(std::u16string_view text) {
  // The optional always holds a value here, because decode returns nullopt only when lossy is
  // false.
  return *decode(text, true);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t extra = 0;
    std::uint32_t c = b;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    if ((b & 0xe0) == 0xc0) {
      extra = 1, c = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      extra = 2, c = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      extra = 3, c = b & 0x07, min = 0x10000;
    }
    // A stray continuation byte or a lead of 0xF8 and above matched no pattern, so extra is still
    // 0.
    bool valid = extra != 0;
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      if (i + k >= s.size()) {
        valid = false;
        break;
      }
      auto cb = static_cast<std::uint8_t>(s[i + k]);
      if ((cb & 0xc0) != 0x80) {
        valid = false;
        break;
      }
      c = c << 6 | (cb & 0x3f);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
    if (valid && (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))) valid = false;
    if (valid) {
      out.append(s.substr(i, extra + 1));
      i += extra + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the whole failed sequence, so a good character after a broken
      // lead survives: C3 28 gives U+FFFD and then '('. A truncated E2 82 gives two U+FFFD.
      ++i;
    }
  }
  return out;
}

std::optional<std::u16string> utf16_from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, least = 0x10000;
    } else {
      return std::nullopt;
    }
    // Must precede the loop, which reads up to length - 1 bytes ahead without a bound of its own.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the top ten bits give D83D and the low ten DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

std::string utf8_lower_lossy(std::string_view bytes) {
  // The C.UTF-8 locale's tables carry the whole Unicode case mapping; the process's own locale
  // is left as it is.
  static const locale_t kUnicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The lossy text holds only whole sequences.
    const auto b = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1f) : length == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3f);
    }
    i += length;
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      continue;
    }
    // If the locale could not be created, characters beyond ASCII pass through unchanged.
    const char32_t lowered =
        kUnicode ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), kUnicode)) : c;
    // Encoded afresh, since a lowercase form can differ in byte length from its capital.
    append_utf8(out, lowered);
  }
  return out;
}

}  // namespace quorvan::platform
