#include "base/json/value.hpp"

namespace quorvan::base::json {

Unexpected Value::unexpected() const {
  struct Describe {
    Unexpected operator()(std::monostate) const { return Unexpected::null(); }
    Unexpected operator()(bool v) const { return Unexpected::of_bool(v); }
    Unexpected operator()(std::uint64_t v) const { return Unexpected::of_unsigned(v); }
    Unexpected operator()(std::int64_t v) const { return Unexpected::of_signed(v); }
    Unexpected operator()(double v) const { return Unexpected::of_float(v); }
    Unexpected operator()(const std::string& v) const { return Unexpected::of_string(v); }
    Unexpected operator()(const Array&) const { return Unexpected::sequence(); }
    Unexpected operator()(const Object&) const { return Unexpected::map(); }
  };
  return std::visit(Describe{}, storage_);
}

ReadStatus read_value(TextReader& r, Value& out) {
  auto peeked = r.parse_whitespace();
  if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
  switch (*peeked) {
    case 'n':
      r.eat_char();
      QUORVAN_JSON_TRY(r.parse_ident("ull"));
      out = Value();
      return {};
    case 't':
      r.eat_char();
      QUORVAN_JSON_TRY(r.parse_ident("rue"));
      out = Value(Value::Storage(true));
      return {};
    case 'f':
      r.eat_char();
      QUORVAN_JSON_TRY(r.parse_ident("alse"));
      out = Value(Value::Storage(false));
      return {};
    case '"': {
      r.eat_char();
      std::string_view s;
      QUORVAN_JSON_TRY(r.parse_str(s));
      out = Value(Value::Storage(std::string(s)));
      return {};
    }
    case '[': {
      QUORVAN_JSON_TRY(r.enter_nested());
      r.eat_char();
      Value::Array items;
      SeqAccess seq(r);
      ReadStatus st;
      for (;;) {
        bool more = false;
        st = seq.has_next(more);
        if (!st || !more) break;
        Value item;
        st = read_value(r, item);
        if (!st) break;
        items.push_back(std::move(item));
      }
      r.leave_nested();
      ReadStatus end = r.end_seq();
      if (!st) return st;
      if (!end) return end;
      out = Value(Value::Storage(std::move(items)));
      return {};
    }
    case '{': {
      QUORVAN_JSON_TRY(r.enter_nested());
      r.eat_char();
      Value::Object members;
      MapAccess map(r);
      ReadStatus st;
      for (;;) {
        bool more = false;
        std::string_view key;
        st = map.next_key(more, key);
        if (!st || !more) break;
        Member m{std::string(key), {}};
        st = r.parse_object_colon();
        if (!st) break;
        st = read_value(r, m.value);
        if (!st) break;
        members.push_back(std::move(m));
      }
      r.leave_nested();
      ReadStatus end = r.end_map();
      if (!st) return st;
      if (!end) return end;
      out = Value(Value::Storage(std::move(members)));
      return {};
    }
    default:
      break;
  }
  if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
    bool positive = *peeked != '-';
    if (!positive) r.eat_char();
    Number n;
    QUORVAN_JSON_TRY(r.parse_integer(positive, n));
    switch (n.kind) {
      case Number::Kind::unsigned_integer:
        out = Value(Value::Storage(n.unsigned_value));
        break;
      case Number::Kind::negative_integer:
        out = Value(Value::Storage(n.negative_value));
        break;
      case Number::Kind::floating:
        out = Value(Value::Storage(n.floating_value));
        break;
    }
    return {};
  }
  return r.peek_error(ErrorCode::expected_some_value);
}

}  // namespace quorvan::base::json
