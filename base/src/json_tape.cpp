#include <limits>

#include "base/json/tape.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace quorvan::base::json {
namespace {

// A token: the kind in the low three bits, a wide flag, and a 28-bit payload; a wide token's
// payload is the 32-bit token after it. Numbers and plain strings carry their offset in the text,
// decoded strings theirs in the decoded bytes, arrays and objects the count of tokens they hold.
enum Tag : std::uint32_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kNumber = 3,
  kPlainString = 4,
  kDecodedString = 5,
  kArray = 6,
  kObject = 7,
};
constexpr std::uint32_t kTagMask = 7;
constexpr std::uint32_t kWide = 8;
constexpr std::uint32_t kPayloadShift = 4;
constexpr std::size_t kNarrowLimit = std::size_t{1} << (32 - kPayloadShift);

Tag tag_of(std::uint32_t t) {
  return static_cast<Tag>(t & kTagMask);
}

// The decoded length prefix: seven bits a byte, low bits first.
void put_length(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::string_view get_decoded(const std::string& bytes, std::size_t at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<std::uint8_t>(bytes[at++]);
    n |= std::size_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  return std::string_view(bytes).substr(at, n);
}

ReadError too_large(const TextReader& r) {
  ReadError e("value too large to buffer");
  r.fix_position(e);
  return e;
}

}  // namespace

struct TapeBuilder {
  TextReader& r;
  Tape& tape;
  std::string_view text;

  // A token with a payload that is an offset (known now).
  ReadStatus push(Tag tag, std::size_t payload) {
    if (payload > std::numeric_limits<std::uint32_t>::max()) return too_large(r);
    if (payload < kNarrowLimit) {
      tape.push(tag | static_cast<std::uint32_t>(payload) << kPayloadShift);
    } else {
      tape.push(tag | kWide);
      tape.push(static_cast<std::uint32_t>(payload));
    }
    return {};
  }

  ReadStatus string_token() {
    std::string_view s;
    QUORVAN_JSON_TRY(r.parse_str(s));
    return text_token(s);
  }

  // A string value or key as read: a slice of the text when it held no escape, otherwise its
  // decoded bytes, kept beside the tokens.
  ReadStatus text_token(std::string_view s) {
    if (s.data() >= text.data() && s.data() <= text.data() + text.size()) {
      return push(kPlainString, static_cast<std::size_t>(s.data() - text.data()));
    }
    std::size_t at = tape.decoded_.size();
    std::size_t before = tape.decoded_.capacity();
    put_length(tape.decoded_, s.size());
    tape.decoded_.append(s);
    if (tape.decoded_.capacity() != before) tape.note_peak(before);
    return push(kDecodedString, at);
  }

  ReadStatus value() {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    switch (*peeked) {
      case 'n':
        r.eat_char();
        QUORVAN_JSON_TRY(r.parse_ident("ull"));
        return push(kNull, 0);
      case 't':
        r.eat_char();
        QUORVAN_JSON_TRY(r.parse_ident("rue"));
        return push(kTrue, 0);
      case 'f':
        r.eat_char();
        QUORVAN_JSON_TRY(r.parse_ident("alse"));
        return push(kFalse, 0);
      case '"':
        r.eat_char();
        return string_token();
      case '[':
      case '{': {
        bool array = *peeked == '[';
        std::size_t open = tape.size_;
        tape.push(array ? kArray : kObject);
        QUORVAN_JSON_TRY(r.read_nested(array, [&]() -> ReadStatus {
          if (array) {
            SeqAccess seq(r);
            for (;;) {
              bool more = false;
              QUORVAN_JSON_TRY(seq.has_next(more));
              if (!more) return {};
              QUORVAN_JSON_TRY(value());
            }
          }
          MapAccess map(r);
          for (;;) {
            bool more = false;
            std::string_view key;
            // The key is read by the map access; it is stored the way a string value is.
            QUORVAN_JSON_TRY(map.next_key(more, key));
            if (!more) return {};
            QUORVAN_JSON_TRY(text_token(key));
            QUORVAN_JSON_TRY(r.parse_object_colon());
            QUORVAN_JSON_TRY(value());
          }
        }));
        std::size_t inside = tape.size_ - open - 1;
        if (inside >= kNarrowLimit) return too_large(r);
        tape.token_at(open) |= static_cast<std::uint32_t>(inside) << kPayloadShift;
        return {};
      }
      default:
        break;
    }
    if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
      std::size_t start = r.index();
      bool positive = *peeked != '-';
      if (!positive) r.eat_char();
      Number n;
      QUORVAN_JSON_TRY(r.parse_integer(positive, n));
      return push(kNumber, start);
    }
    return r.peek_error(ErrorCode::expected_some_value);
  }
};

Tape::Tape() = default;
Tape::Tape(Tape&&) noexcept = default;
Tape& Tape::operator=(Tape&&) noexcept = default;
Tape::~Tape() = default;

std::size_t Tape::bytes_held() const {
  return blocks_.size() * kBlockTokens * sizeof(std::uint32_t) +
         blocks_.capacity() * sizeof(blocks_[0]) + decoded_.capacity();
}

void Tape::note_peak(std::size_t extra) {
  std::size_t now = bytes_held() + extra;
  if (now > peak_bytes_) peak_bytes_ = now;
}

void Tape::push(std::uint32_t t) {
  if ((size_ & (kBlockTokens - 1)) == 0 && (size_ >> kBlockShift) == blocks_.size()) {
    std::size_t before = blocks_.capacity() * sizeof(blocks_[0]);
    blocks_.push_back(std::make_unique<std::uint32_t[]>(kBlockTokens));
    note_peak(blocks_.capacity() * sizeof(blocks_[0]) != before ? before : 0);
  }
  token_at(size_++) = t;
}

std::size_t Tape::header(std::size_t i) const {
  return (token(i) & kWide) != 0 ? 2 : 1;
}

std::size_t Tape::payload(std::size_t i) const {
  std::uint32_t t = token(i);
  return (t & kWide) != 0 ? token(i + 1) : t >> kPayloadShift;
}

std::size_t Tape::skip(std::size_t i) const {
  Tag tag = tag_of(token(i));
  std::size_t next = i + header(i);
  if (tag == kArray || tag == kObject) next += payload(i);
  return next;
}

ReadStatus read_tape(TextReader& reader, Tape& out) {
  out = Tape();
  out.text_ = reader.input();
  TapeBuilder builder{reader, out, out.text_};
  return builder.value();
}

Result<Tape, ReadError> tape_of(const Value& value) {
  Writer w;
  w.value(value);
  Tape tape;
  tape.owned_ = std::make_unique<const std::string>(w.take());
  tape.text_ = *tape.owned_;
  TextReader reader(tape.text_);
  TapeBuilder builder{reader, tape, tape.text_};
  ReadStatus st = builder.value();
  if (!st) return fail(std::move(st.error()));
  return tape;
}

TapeValue::Kind TapeValue::kind() const {
  switch (tag_of(tape_->token(at_))) {
    case kNull:
      return Kind::null;
    case kFalse:
    case kTrue:
      return Kind::boolean;
    case kNumber:
      return Kind::number;
    case kPlainString:
    case kDecodedString:
      return Kind::string;
    case kArray:
      return Kind::array;
    case kObject:
      return Kind::object;
  }
  return Kind::null;
}

std::optional<bool> TapeValue::as_bool() const {
  Tag tag = tag_of(tape_->token(at_));
  if (tag == kTrue) return true;
  if (tag == kFalse) return false;
  return std::nullopt;
}

bool TapeValue::as_number(Number& out) const {
  if (tag_of(tape_->token(at_)) != kNumber) return false;
  // The literal was read once already; reading it again gives the same number.
  TextReader again(tape_->text_.substr(tape_->payload(at_)));
  bool positive = again.peek_or_null() != '-';
  if (!positive) again.eat_char();
  return again.parse_integer(positive, out).ok();
}

bool TapeValue::as_string(std::string_view& out) const {
  Tag tag = tag_of(tape_->token(at_));
  if (tag == kPlainString) {
    std::string_view rest = tape_->text_.substr(tape_->payload(at_));
    // A plain string holds no escape, so its first quote ends it.
    out = rest.substr(0, rest.find('"'));
    return true;
  }
  if (tag == kDecodedString) {
    out = get_decoded(tape_->decoded_, tape_->payload(at_));
    return true;
  }
  return false;
}

Unexpected TapeValue::unexpected() const {
  switch (kind()) {
    case Kind::null:
      return Unexpected::null();
    case Kind::boolean:
      return Unexpected::of_bool(*as_bool());
    case Kind::number: {
      Number n;
      as_number(n);
      return n.unexpected();
    }
    case Kind::string: {
      std::string_view s;
      as_string(s);
      return Unexpected::of_string(s);
    }
    case Kind::array:
      return Unexpected::sequence();
    case Kind::object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

TapeValue::Cursor::Cursor(const Tape* tape, std::size_t at, std::size_t end, bool object,
                          std::string_view hidden)
    : tape_(tape), at_(at), end_(end), object_(object), hidden_(hidden) {
  skip_hidden();
}

void TapeValue::Cursor::skip_hidden() {
  if (!object_ || hidden_.data() == nullptr) return;
  while (!done() && key() == hidden_) at_ = tape_->skip(tape_->skip(at_));
}

std::string_view TapeValue::Cursor::key() const {
  std::string_view k;
  TapeValue(tape_, at_).as_string(k);
  return k;
}

TapeValue TapeValue::Cursor::value() const {
  // A member's value follows its key.
  return TapeValue(tape_, object_ ? tape_->skip(at_) : at_);
}

void TapeValue::Cursor::advance() {
  at_ = tape_->skip(at_);
  if (object_) at_ = tape_->skip(at_);
  skip_hidden();
}

TapeValue::Cursor TapeValue::children() const {
  std::size_t first = at_ + tape_->header(at_);
  return Cursor(tape_, first, first + tape_->payload(at_), is_object(), hidden_);
}

std::size_t TapeValue::size() const {
  std::size_t n = 0;
  for (Cursor c = children(); !c.done(); c.advance()) ++n;
  return n;
}

TapeValue TapeValue::without_key(std::string_view key) const {
  return TapeValue(tape_, at_, key);
}

Value TapeValue::to_value() const {
  switch (kind()) {
    case Kind::null:
      return Value();
    case Kind::boolean:
      return Value(Value::Storage(*as_bool()));
    case Kind::number: {
      Number n;
      as_number(n);
      switch (n.kind) {
        case Number::Kind::unsigned_integer:
          return Value(Value::Storage(n.unsigned_value));
        case Number::Kind::negative_integer:
          return Value(Value::Storage(n.negative_value));
        case Number::Kind::floating:
          return Value(Value::Storage(n.floating_value));
      }
      return Value();
    }
    case Kind::string: {
      std::string_view s;
      as_string(s);
      return Value(Value::Storage(Text(s)));
    }
    case Kind::array: {
      Value::Array items;
      items.reserve(size());
      for (Cursor c = children(); !c.done(); c.advance()) items.push_back(c.value().to_value());
      return Value(Value::Storage(std::move(items)));
    }
    case Kind::object:
      break;
  }
  Value::Object members;
  members.reserve(size());
  for (Cursor c = children(); !c.done(); c.advance()) {
    members.push_back(Member{Text(c.key()), c.value().to_value()});
  }
  return Value(Value::Storage(std::move(members)));
}

}  // namespace quorvan::base::json
