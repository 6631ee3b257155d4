#include "base/json/value.hpp"

namespace quorvan::base::json {

Unexpected Value::unexpected() const {
  struct Describe {
    Unexpected operator()(std::monostate) const { return Unexpected::null(); }
    Unexpected operator()(bool v) const { return Unexpected::of_bool(v); }
    Unexpected operator()(std::uint64_t v) const { return Unexpected::of_unsigned(v); }
    Unexpected operator()(std::int64_t v) const { return Unexpected::of_signed(v); }
    Unexpected operator()(double v) const { return Unexpected::of_float(v); }
    Unexpected operator()(const Text& v) const { return Unexpected::of_string(v.view()); }
    Unexpected operator()(const Boxed<Array>&) const { return Unexpected::sequence(); }
    Unexpected operator()(const Boxed<Object>&) const { return Unexpected::map(); }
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
      out = Value(Value::Storage(Text(s)));
      return {};
    }
    case '[': {
      Value::Array items;
      QUORVAN_JSON_TRY(r.read_nested(true, [&]() -> ReadStatus {
        SeqAccess seq(r);
        for (;;) {
          bool more = false;
          QUORVAN_JSON_TRY(seq.has_next(more));
          if (!more) return {};
          QUORVAN_JSON_TRY(read_value(r, items.emplace_back()));
        }
      }));
      out = Value(Value::Storage(std::move(items)));
      return {};
    }
    case '{': {
      Value::Object members;
      QUORVAN_JSON_TRY(r.read_nested(false, [&]() -> ReadStatus {
        MapAccess map(r);
        for (;;) {
          bool more = false;
          std::string_view key;
          QUORVAN_JSON_TRY(map.next_key(more, key));
          if (!more) return {};
          Member& m = members.emplace_back();
          m.key = Text(key);
          QUORVAN_JSON_TRY(r.parse_object_colon());
          QUORVAN_JSON_TRY(read_value(r, m.value));
        }
      }));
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
