#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>

#include "base/json/text_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvan::base::json {
namespace {

bool is_digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte at or after `i` that ends a run of plain string content: a quote, a backslash,
// a control character or, with `stop_at_high`, a byte of a multi-byte UTF-8 sequence. Sixteen
// bytes at a time where SSE2 is there.
std::size_t scan_plain(std::string_view s, std::size_t i, bool stop_at_high) {
  const std::size_t n = s.size();
  const char* p = s.data();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (stop_at_high) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    auto c = static_cast<std::uint8_t>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_high && c >= 0x80)) return i;
  }
  return n;
}

// The first quote at or after `i`, or npos. Strings are short, so an inline scan beats a call.
std::size_t next_quote(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const char* p = s.data();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"') return i;
  }
  return std::string_view::npos;
}

// The byte a one-character escape stands for, or 0 for any other character after a backslash:
// a table, since escapes in paths come one after another and a branch per escape mispredicts.
constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

char simple_escape(char c) {
  return kSimpleEscapes[static_cast<std::uint8_t>(c)];
}

// The length of the well-formed UTF-8 sequence starting at `i` (its first byte 0x80 or above),
// or 0 when it is malformed: overlong, a surrogate, beyond U+10FFFF or cut short.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t extra;
  std::uint32_t c;
  std::uint32_t min;
  if ((b & 0xe0) == 0xc0) {
    extra = 1, c = b & 0x1f, min = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    extra = 2, c = b & 0x0f, min = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    extra = 3, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + extra >= s.size()) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    auto cb = static_cast<std::uint8_t>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return 0;
    c = c << 6 | (cb & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return extra + 1;
}

// Writes `c` as UTF-8 at `dst`; gives the byte after it.
char* put_utf8(char* dst, std::uint32_t c) {
  if (c < 0x80) {
    *dst++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *dst++ = static_cast<char>(0xc0 | c >> 6);
    *dst++ = static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *dst++ = static_cast<char>(0xe0 | c >> 12);
    *dst++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
    *dst++ = static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *dst++ = static_cast<char>(0xf0 | c >> 18);
    *dst++ = static_cast<char>(0x80 | (c >> 12 & 0x3f));
    *dst++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
    *dst++ = static_cast<char>(0x80 | (c & 0x3f));
  }
  return dst;
}

void push_utf8(std::string& out, std::uint32_t c) {
  char bytes[4];
  out.append(bytes, put_utf8(bytes, c));
}

// Four hex digits at `p` as a number, or -1 when one is not a hex digit.
int hex_quad(const char* p) {
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_digit(static_cast<std::uint8_t>(p[i]));
    if (v < 0) return -1;
    n = n << 4 | v;
  }
  return n;
}

// A well-formed \u escape at `src` (a surrogate pair joined) that ends before `stop`: its UTF-8
// goes to `dst`, and the count of source bytes it took comes back; 0 for any fault, which the
// general loop then reports at its place.
std::size_t take_unicode_escape(const char* src, const char* stop, char*& dst) {
  if (stop - src < 6) return 0;
  const int high = hex_quad(src + 2);
  if (high < 0 || (high >= 0xdc00 && high <= 0xdfff)) return 0;
  if (high < 0xd800 || high > 0xdbff) {
    dst = put_utf8(dst, static_cast<std::uint32_t>(high));
    return 6;
  }
  if (stop - src < 12 || src[6] != '\\' || src[7] != 'u') return 0;
  const int low = hex_quad(src + 8);
  if (low < 0xdc00 || low > 0xdfff) return 0;
  dst = put_utf8(dst, ((static_cast<std::uint32_t>(high) - 0xd800) << 10 |
                       (static_cast<std::uint32_t>(low) - 0xdc00)) + 0x10000);
  return 12;
}

}  // namespace

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::unsigned_integer:
      return Unexpected::of_unsigned(unsigned_value);
    case Kind::negative_integer:
      return Unexpected::of_signed(negative_value);
    case Kind::floating:
      return Unexpected::of_float(floating_value);
  }
  return Unexpected::null();
}

std::string ValuePath::text() const {
  if (segments_.empty()) return ".";
  std::string out;
  for (const auto& s : segments_) {
    if (s.is_key) {
      if (!out.empty()) out += '.';
      out += s.key;
    } else {
      out += '[' + std::to_string(s.index) + ']';
    }
  }
  return out;
}

TextReader::Position TextReader::position_of(std::size_t i) const {
  std::string_view before = input_.substr(0, i);
  std::size_t last_newline = before.rfind('\n');
  std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start_of_line; ++k) {
    if (input_[k] == '\n') ++line;
  }
  return {line, i - start_of_line};
}

ReadError TextReader::error(ErrorCode code) const {
  Position p = position_of(index_);
  return ReadError(std::string(error_code_message(code)), p.line, p.column);
}

ReadError TextReader::peek_error(ErrorCode code) const {
  Position p = position_of(std::min(input_.size(), index_ + 1));
  return ReadError(std::string(error_code_message(code)), p.line, p.column);
}

void TextReader::fix_position(ReadError& e) const {
  if (e.has_position()) return;
  Position p = position_of(index_);
  e.line = p.line;
  e.column = p.column;
}

std::optional<std::uint8_t> TextReader::skip_whitespace() {
  while (index_ < input_.size()) {
    char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<std::uint8_t>(c);
    ++index_;
  }
  return std::nullopt;
}

ReadStatus TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return error(ErrorCode::eof_while_parsing_value);
    if (*c != static_cast<std::uint8_t>(expected)) return error(ErrorCode::expected_some_ident);
  }
  return {};
}

ReadStatus TextReader::parse_object_colon() {
  auto c = parse_whitespace();
  if (!c) return peek_error(ErrorCode::eof_while_parsing_object);
  if (*c != ':') return peek_error(ErrorCode::expected_colon);
  eat_char();
  return {};
}

ReadStatus TextReader::decode_hex_escape(std::uint16_t& out) {
  if (index_ + 4 > input_.size()) {
    index_ = input_.size();
    return error(ErrorCode::eof_while_parsing_string);
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_digit(static_cast<std::uint8_t>(input_[index_]));
    ++index_;
    if (v < 0) return error(ErrorCode::invalid_escape);
    n = static_cast<std::uint16_t>(n << 4 | v);
  }
  out = n;
  return {};
}

ReadStatus TextReader::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return error(ErrorCode::eof_while_parsing_string);
  switch (*c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return error(ErrorCode::invalid_escape);
  }
  std::uint32_t code = 0;
  QUORVAN_JSON_TRY(decode_unicode_escape(code));
  push_utf8(out, code);
  return {};
}

ReadStatus TextReader::decode_unicode_escape(std::uint32_t& code) {
  std::uint16_t n1 = 0;
  QUORVAN_JSON_TRY(decode_hex_escape(n1));
  if (n1 >= 0xdc00 && n1 <= 0xdfff) return error(ErrorCode::lone_leading_surrogate_in_hex_escape);
  if (n1 < 0xd800 || n1 > 0xdbff) {
    code = n1;
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  auto backslash = next_char();
  if (!backslash) return error(ErrorCode::eof_while_parsing_string);
  if (*backslash != '\\') return error(ErrorCode::unexpected_end_of_hex_escape);
  auto u = next_char();
  if (!u) return error(ErrorCode::eof_while_parsing_string);
  if (*u != 'u') return error(ErrorCode::unexpected_end_of_hex_escape);
  std::uint16_t n2 = 0;
  QUORVAN_JSON_TRY(decode_hex_escape(n2));
  if (n2 < 0xdc00 || n2 > 0xdfff) return error(ErrorCode::lone_leading_surrogate_in_hex_escape);
  code = ((std::uint32_t{n1} - 0xd800) << 10 | (std::uint32_t{n2} - 0xdc00)) + 0x10000;
  return {};
}

ReadStatus TextReader::parse_str(std::string_view& out) {
  return read_string(out, nullptr);
}

ReadStatus TextReader::parse_str_into(std::string& out) {
  std::string_view ignored;
  out.clear();
  return read_string(ignored, &out);
}

// Room for a string whose first escape was just met: the decoded text is no longer than the raw
// text up to the closing quote, found by skipping quotes that an odd run of backslashes escapes.
// Where the string begun at `start` ends: the first quote after index_ not escaped by an odd run
// of backslashes, or npos for a string the input leaves open.
std::size_t TextReader::closing_quote(std::size_t start) const {
  std::size_t at = index_;
  for (;;) {
    at = next_quote(input_, at);
    if (at == std::string_view::npos) return at;
    std::size_t backslashes = 0;
    while (at - backslashes > start && input_[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
    ++at;
  }
}

// From a one-character escape at index_ up to the closing quote at `end`: decodes such escapes
// and copies plain and multi-byte runs straight into `out`, sixteen bytes at a time where SSE2 is
// there, and \u escapes one by one. It stops early at whatever the general loop must report in
// order (an invalid or malformed escape, a control character), with index_ there and `out`
// holding everything before it: a string's run is decoded in one call, so its room is prepared
// once. Decoded text is never longer than its source, so room for the rest of the string plus
// one block is enough.
void TextReader::decode_escaped_run(std::string& out, std::size_t end, bool& well_formed) {
  const char* const base = input_.data();
  const char* src = base + index_;
  const char* const stop = base + end;
  const char* const input_end = base + input_.size();
  const std::size_t kept = out.size();
  out.resize(kept + (end - index_) + 16);
  char* const first = out.data() + kept;
  char* dst = first;
#if defined(__SSE2__)
  // Blocks of plain bytes and one-character escapes, the shape of a path: every escape in a block
  // is found from one load, so the next load never waits for the previous escape.
  const __m128i backslash_byte = _mm_set1_epi8('\\');
  const __m128i control_top = _mm_set1_epi8(0x1f);
  while (src < stop && input_end - src >= 32) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    auto span = static_cast<unsigned>(std::min<std::ptrdiff_t>(stop - src, 16));
    unsigned in_string = span == 16 ? 0xffffu : (1u << span) - 1;
    auto other = static_cast<unsigned>(_mm_movemask_epi8(
                     _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, control_top), v), v))) &
                 in_string;
    if (other != 0) break;
    auto escapes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash_byte))) & in_string;
    unsigned next = 0;  // the first byte of the block not yet taken
    bool handed_over = false;
    for (; escapes != 0; escapes &= escapes - 1) {
      auto at = static_cast<unsigned>(std::countr_zero(escapes));
      if (at < next) continue;  // the second of an escaped backslash
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + next)));
      dst += at - next;
      char simple = simple_escape(src[at + 1]);
      if (simple == '\0') {
        next = at;
        handed_over = true;
        break;
      }
      *dst++ = simple;
      next = at + 2;
    }
    if (!handed_over && next < span) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + next)));
      dst += span - next;
      next = span;
    }
    src += next;
    if (handed_over) break;
  }
#endif
  while (src < stop) {
    auto c = static_cast<std::uint8_t>(*src);
    if (c == '\\') {
      char simple = src + 1 < input_end ? simple_escape(src[1]) : '\0';
      if (simple != '\0') {
        *dst++ = simple;
        src += 2;
        continue;
      }
      // A \u escape is taken here too: handing each one to the general loop would bring the
      // run back here after it, preparing room for the rest of the string every time.
      if (src + 1 < stop && src[1] == 'u') {
        if (std::size_t taken = take_unicode_escape(src, stop, dst); taken != 0) {
          src += taken;
          continue;
        }
      }
      break;
    }
    if (c < 0x20) break;
    if (c >= 0x80) {
      std::size_t length = utf8_sequence(input_, static_cast<std::size_t>(src - base));
      if (length == 0) {
        well_formed = false;
        length = 1;
      }
      for (std::size_t k = 0; k < length; ++k) *dst++ = *src++;
      continue;
    }
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1f);
    bool blocked = false;
    while (src + 16 <= input_end) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                                 _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) |
                      static_cast<unsigned>(_mm_movemask_epi8(v));
      auto remaining = static_cast<std::size_t>(stop - src);
      std::size_t step = mask == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(mask));
      if (step > remaining) step = remaining;
      src += step;
      dst += step;
      if (step == 16) continue;
      // Paths are runs of short names between escapes: taking the next one-character escape
      // here keeps the loop free of branches that depend on the text.
      if (src < stop && *src == '\\') {
        char simple = src + 1 < input_end ? simple_escape(src[1]) : '\0';
        if (simple != '\0') {
          *dst++ = simple;
          src += 2;
          continue;
        }
      }
      blocked = true;
      break;
    }
    if (blocked) continue;
#endif
    while (src < stop) {
      auto p = static_cast<std::uint8_t>(*src);
      if (p == '\\' || p < 0x20 || p >= 0x80) break;
      *dst++ = *src++;
    }
  }
  index_ = static_cast<std::size_t>(src - base);
  out.resize(kept + static_cast<std::size_t>(dst - first));
}

ReadStatus TextReader::read_string(std::string_view& view, std::string* into) {
  std::size_t start = index_;
  // Decoded text goes into `into` when given; otherwise it is a slice of the input, or, once an
  // escape is met, the scratch buffer.
  std::string* decoded = into;
  // Malformed UTF-8 is reported at the closing quote, after any other fault of the string: the
  // bytes are checked as they are passed. Decoded escapes are always well formed and never join
  // a neighbouring raw sequence, so checking the raw runs alone decides for the whole string.
  bool well_formed = true;
  // Found at the first escape; a string without one needs no second look.
  std::size_t end = 0;
  bool end_known = false;
  for (;;) {
    index_ = scan_plain(input_, index_, true);
    if (index_ == input_.size()) return error(ErrorCode::eof_while_parsing_string);
    auto c = static_cast<std::uint8_t>(input_[index_]);
    if (c >= 0x80) {
      std::size_t length = utf8_sequence(input_, index_);
      if (length == 0) {
        well_formed = false;
        length = 1;
      }
      index_ += length;
      continue;
    }
    if (c == '"') {
      if (decoded != nullptr) {
        decoded->append(input_.data() + start, index_ - start);
        view = *decoded;
      } else {
        view = input_.substr(start, index_ - start);
      }
      ++index_;
      if (!well_formed) return error(ErrorCode::invalid_unicode_code_point);
      return {};
    }
    if (c == '\\') {
      if (decoded == nullptr) {
        decoded = &scratch_;
        scratch_.clear();
      }
      decoded->append(input_.data() + start, index_ - start);
      if (!end_known) {
        end = closing_quote(start);
        end_known = true;
      }
      char simple = index_ + 1 < input_.size() ? simple_escape(input_[index_ + 1]) : '\0';
      if (simple != '\0' && end != std::string_view::npos) {
        decode_escaped_run(*decoded, end, well_formed);
      } else {
        ++index_;
        if (simple != '\0') {
          decoded->push_back(simple);
          ++index_;
        } else {
          QUORVAN_JSON_TRY(parse_escape(*decoded));
        }
      }
      start = index_;
      continue;
    }
    ++index_;
    return error(ErrorCode::control_character_while_parsing_string);
  }
}

ReadStatus TextReader::ignore_escape() {
  auto c = next_char();
  if (!c) return error(ErrorCode::eof_while_parsing_string);
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      // Under the install library's rules a skipped value need only be well-formed JSON, whose
      // grammar takes any four hex digits: an unpaired surrogate is no fault of a text nobody
      // reads. The other rules skip a string by the escape rules of one that is read.
      if (rules_ == ReadRules::install) {
        std::uint16_t ignored = 0;
        return decode_hex_escape(ignored);
      }
      std::uint32_t ignored = 0;
      return decode_unicode_escape(ignored);
    }
    default:
      return error(ErrorCode::invalid_escape);
  }
}

ReadStatus TextReader::ignore_str() {
  for (;;) {
    index_ = scan_plain(input_, index_, false);
    if (index_ == input_.size()) return error(ErrorCode::eof_while_parsing_string);
    char c = input_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      QUORVAN_JSON_TRY(ignore_escape());
      continue;
    }
    return error(ErrorCode::control_character_while_parsing_string);
  }
}

ReadStatus TextReader::parse_integer(bool positive, Number& out) {
  number_start_ = index_;
  auto next = next_char();
  if (!next) return error(ErrorCode::eof_while_parsing_value);
  if (*next == '0') {
    if (is_digit(peek_or_null())) return peek_error(ErrorCode::invalid_number);
    return parse_number(positive, 0, out);
  }
  if (*next >= '1' && *next <= '9') {
    std::uint64_t significand = *next - '0';
    for (;;) {
      std::uint8_t c = peek_or_null();
      if (!is_digit(c)) return parse_number(positive, significand, out);
      std::uint64_t digit = c - '0';
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      if (significand >= max / 10 && (significand > max / 10 || digit > max % 10)) {
        out.kind = Number::Kind::floating;
        return parse_long_integer(positive, significand, out.floating_value);
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }
  return error(ErrorCode::invalid_number);
}

ReadStatus TextReader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  std::uint8_t c = peek_or_null();
  if (c == '.') {
    out.kind = Number::Kind::floating;
    return parse_decimal(positive, significand, 0, out.floating_value);
  }
  if (c == 'e' || c == 'E') {
    out.kind = Number::Kind::floating;
    return parse_exponent(positive, significand, 0, out.floating_value);
  }
  if (positive) {
    out.kind = Number::Kind::unsigned_integer;
    out.unsigned_value = significand;
    return {};
  }
  // -0 and values below the signed range are floats.
  if (significand == 0 || significand > std::uint64_t{1} << 63) {
    out.kind = Number::Kind::floating;
    out.floating_value = -static_cast<double>(significand);
    return {};
  }
  out.kind = Number::Kind::negative_integer;
  out.negative_value = significand == std::uint64_t{1} << 63
                           ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(significand);
  return {};
}

ReadStatus TextReader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
  int exponent = 0;
  for (;;) {
    std::uint8_t c = peek_or_null();
    if (is_digit(c)) {
      eat_char();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

ReadStatus TextReader::parse_decimal(bool positive, std::uint64_t significand, int exponent_before,
                                     double& out) {
  eat_char();
  int exponent_after = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    std::uint8_t c = peek_or_null();
    if (!is_digit(c)) break;
    std::uint64_t digit = c - '0';
    if (significand >= max / 10 && (significand > max / 10 || digit > max % 10)) {
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after, out);
    }
    eat_char();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  if (exponent_after == 0) {
    if (peek()) return peek_error(ErrorCode::invalid_number);
    return peek_error(ErrorCode::eof_while_parsing_value);
  }
  int final_exponent = exponent_before + exponent_after;
  std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, final_exponent, out);
  return f64_from_parts(positive, significand, final_exponent, out);
}

ReadStatus TextReader::parse_decimal_overflow(bool positive, std::uint64_t significand,
                                              int exponent, double& out) {
  // Digits beyond the significand's precision do not change the value.
  while (is_digit(peek_or_null())) eat_char();
  std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

ReadStatus TextReader::parse_exponent(bool positive, std::uint64_t significand, int starting_exp,
                                      double& out) {
  eat_char();
  bool positive_exp = true;
  std::uint8_t sign = peek_or_null();
  if (sign == '+') {
    eat_char();
  } else if (sign == '-') {
    eat_char();
    positive_exp = false;
  }
  auto next = next_char();
  if (!next) return error(ErrorCode::eof_while_parsing_value);
  if (!is_digit(*next)) return error(ErrorCode::invalid_number);
  int exp = *next - '0';
  constexpr int max = std::numeric_limits<int>::max();
  for (;;) {
    std::uint8_t c = peek_or_null();
    if (!is_digit(c)) break;
    eat_char();
    int digit = c - '0';
    if (exp >= max / 10 && (exp > max / 10 || digit > max % 10)) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp, out);
    }
    exp = exp * 10 + digit;
  }
  long long final_exp = positive_exp ? static_cast<long long>(starting_exp) + exp
                                     : static_cast<long long>(starting_exp) - exp;
  final_exp = std::clamp<long long>(final_exp, std::numeric_limits<int>::min(), max);
  return f64_from_parts(positive, significand, static_cast<int>(final_exp), out);
}

ReadStatus TextReader::parse_exponent_overflow(bool positive, bool zero_significand,
                                               bool positive_exp, double& out) {
  if (!zero_significand && positive_exp) return error(ErrorCode::number_out_of_range);
  while (is_digit(peek_or_null())) eat_char();
  out = positive ? 0.0 : -0.0;
  return {};
}

ReadStatus TextReader::f64_from_parts(bool positive, std::uint64_t significand, int exponent,
                                      double& out) {
  // The literal's own digits, converted once: the nearest double, correctly rounded.
  const char* first = input_.data() + number_start_;
  const char* last = input_.data() + index_;
  double f = 0;
  auto [end, ec] = std::from_chars(first, last, f);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the largest finite double is refused; below the smallest subnormal is zero.
    if (significand != 0 && exponent > 0) return error(ErrorCode::number_out_of_range);
    f = 0;
  } else if (ec != std::errc() || end != last) {
    return error(ErrorCode::invalid_number);
  }
  out = positive ? f : -f;
  return {};
}

ReadStatus TextReader::ignore_integer() {
  auto next = next_char();
  std::uint8_t c = next.value_or(0);
  if (c == '0') {
    if (is_digit(peek_or_null())) return peek_error(ErrorCode::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return error(ErrorCode::invalid_number);
  }
  std::uint8_t p = peek_or_null();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

ReadStatus TextReader::ignore_decimal() {
  eat_char();
  bool digit_seen = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    digit_seen = true;
  }
  if (!digit_seen) return peek_error(ErrorCode::invalid_number);
  std::uint8_t p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

ReadStatus TextReader::ignore_exponent() {
  eat_char();
  std::uint8_t sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  if (!is_digit(next_char().value_or(0))) return error(ErrorCode::invalid_number);
  while (is_digit(peek_or_null())) eat_char();
  return {};
}

ReadStatus TextReader::ignore_value() {
  // Iterative, with the open brackets on a stack; under the route service's rules they count
  // against the same depth limit as values that are read. A failure ends the reading, so the
  // depth is given back only on the way out of a container that closed.
  std::string open;
  for (;;) {
    auto peeked = parse_whitespace();
    if (!peeked) return peek_error(ErrorCode::eof_while_parsing_value);
    std::uint8_t c = *peeked;
    bool opened = false;
    switch (c) {
      case 'n':
        eat_char();
        QUORVAN_JSON_TRY(parse_ident("ull"));
        break;
      case 't':
        eat_char();
        QUORVAN_JSON_TRY(parse_ident("rue"));
        break;
      case 'f':
        eat_char();
        QUORVAN_JSON_TRY(parse_ident("alse"));
        break;
      case '-':
        eat_char();
        QUORVAN_JSON_TRY(ignore_integer());
        break;
      case '"':
        eat_char();
        QUORVAN_JSON_TRY(ignore_str());
        break;
      case '[':
      case '{':
        if (skip_takes_budget_) QUORVAN_JSON_TRY(enter_nested());
        eat_char();
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          QUORVAN_JSON_TRY(ignore_integer());
          break;
        }
        return peek_error(ErrorCode::expected_some_value);
    }
    if (!opened && open.empty()) return {};
    bool accept_comma = !opened;
    // Close every container that ends here; stop at the next element or member.
    for (;;) {
      char frame = open.back();
      auto p = parse_whitespace();
      if (!p) {
        return peek_error(frame == '[' ? ErrorCode::eof_while_parsing_list
                                       : ErrorCode::eof_while_parsing_object);
      }
      if (*p == ',' && accept_comma) {
        eat_char();
        break;
      }
      if ((*p == ']' && frame == '[') || (*p == '}' && frame == '{')) {
        eat_char();
        open.pop_back();
        if (skip_takes_budget_) leave_nested();
        if (open.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return peek_error(frame == '[' ? ErrorCode::expected_list_comma_or_end
                                       : ErrorCode::expected_object_comma_or_end);
      }
      break;
    }
    if (open.back() == '{') {
      auto p = parse_whitespace();
      if (!p) return peek_error(ErrorCode::eof_while_parsing_object);
      if (*p != '"') return peek_error(ErrorCode::key_must_be_a_string);
      eat_char();
      QUORVAN_JSON_TRY(ignore_str());
      auto colon = parse_whitespace();
      if (!colon) return peek_error(ErrorCode::eof_while_parsing_object);
      if (*colon != ':') return peek_error(ErrorCode::expected_colon);
      eat_char();
    }
  }
}

ReadStatus TextReader::peek_unexpected(Unexpected& out) {
  std::uint8_t c = peek_or_null();
  switch (c) {
    case 'n':
      eat_char();
      QUORVAN_JSON_TRY(parse_ident("ull"));
      out = Unexpected::null();
      return {};
    case 't':
      eat_char();
      QUORVAN_JSON_TRY(parse_ident("rue"));
      out = Unexpected::of_bool(true);
      return {};
    case 'f':
      eat_char();
      QUORVAN_JSON_TRY(parse_ident("alse"));
      out = Unexpected::of_bool(false);
      return {};
    case '-': {
      eat_char();
      Number n;
      QUORVAN_JSON_TRY(parse_integer(false, n));
      out = n.unexpected();
      return {};
    }
    case '"': {
      eat_char();
      std::string_view s;
      QUORVAN_JSON_TRY(parse_str(s));
      out = Unexpected::of_string(s);
      return {};
    }
    case '[':
      out = Unexpected::sequence();
      return {};
    case '{':
      out = Unexpected::map();
      return {};
    default:
      if (is_digit(c)) {
        Number n;
        QUORVAN_JSON_TRY(parse_integer(true, n));
        out = n.unexpected();
        return {};
      }
      return peek_error(ErrorCode::expected_some_value);
  }
}

ReadStatus TextReader::peek_invalid_type(std::string_view expected) {
  Unexpected found;
  QUORVAN_JSON_TRY(peek_unexpected(found));
  ReadError e = invalid_type(found, expected);
  fix_position(e);
  return e;
}

ReadStatus TextReader::end_seq() {
  auto c = parse_whitespace();
  if (!c) return peek_error(ErrorCode::eof_while_parsing_list);
  if (*c == ']') {
    eat_char();
    return {};
  }
  if (*c == ',') {
    eat_char();
    auto after = parse_whitespace();
    if (after && *after == ']') return peek_error(ErrorCode::trailing_comma);
    return peek_error(ErrorCode::trailing_characters);
  }
  return peek_error(ErrorCode::trailing_characters);
}

ReadStatus TextReader::end_map() {
  auto c = parse_whitespace();
  if (!c) return peek_error(ErrorCode::eof_while_parsing_object);
  if (*c == '}') {
    eat_char();
    return {};
  }
  if (*c == ',') return peek_error(ErrorCode::trailing_comma);
  return peek_error(ErrorCode::trailing_characters);
}

ReadStatus TextReader::enter_nested() {
  --remaining_depth_;
  if (remaining_depth_ == 0) return peek_error(ErrorCode::recursion_limit_exceeded);
  return {};
}

ReadStatus TextReader::finish() {
  if (parse_whitespace()) return peek_error(ErrorCode::trailing_characters);
  return {};
}

ReadStatus SeqAccess::has_next_slow(std::optional<std::uint8_t> c, bool& more) {
  if (!c) return reader_.peek_error(ErrorCode::eof_while_parsing_list);
  if (*c == ']') {
    more = false;
    return {};
  }
  // After an element, a comma was taken inline: anything else here cannot continue the list.
  if (!first_) return reader_.peek_error(ErrorCode::expected_list_comma_or_end);
  first_ = false;
  more = true;
  return {};
}

// What follows a comma when it is not another element.
ReadStatus SeqAccess::separator_refused(std::optional<std::uint8_t> after) {
  if (!after) return reader_.peek_error(ErrorCode::eof_while_parsing_value);
  return reader_.peek_error(ErrorCode::trailing_comma);
}

ReadStatus MapAccess::next_key(bool& more, std::string_view& key) {
  auto c = reader_.parse_whitespace();
  if (!c) return reader_.peek_error(ErrorCode::eof_while_parsing_object);
  if (*c == '}') {
    more = false;
    return {};
  }
  if (*c == ',' && !first_) {
    reader_.eat_char();
    c = reader_.parse_whitespace();
  } else if (first_) {
    first_ = false;
  } else {
    return reader_.peek_error(ErrorCode::expected_object_comma_or_end);
  }
  if (!c) return reader_.peek_error(ErrorCode::eof_while_parsing_value);
  if (*c == '}') return reader_.peek_error(ErrorCode::trailing_comma);
  if (*c != '"') return reader_.peek_error(ErrorCode::key_must_be_a_string);
  reader_.eat_char();
  QUORVAN_JSON_TRY(reader_.parse_str(key));
  more = true;
  return {};
}

}  // namespace quorvan::base::json
