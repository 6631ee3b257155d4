#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/compact.hpp"
#include "base/json/error.hpp"
#include "base/json/text_reader.hpp"

namespace quorvan::base::json {

struct Member;

// One JSON value copied whole: members keep their order and repeated keys, numbers keep the
// reader's classification. Typed readers can read it later exactly as they read text. Its
// strings, keys and containers are held in the compact forms of compact.hpp: a value is 16 bytes
// and a member 24.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, Text,
                               Boxed<Array>, Boxed<Object>>;

  Value() = default;
  // Defined once Member is complete: clang instantiates the variant's members eagerly.
  explicit Value(Storage storage);

  bool is_null() const { return storage_.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&storage_); }
  const std::int64_t* as_negative() const { return std::get_if<std::int64_t>(&storage_); }
  const double* as_float() const { return std::get_if<double>(&storage_); }
  const Text* as_string() const { return std::get_if<Text>(&storage_); }
  // Defined once Member is complete.
  const Array* as_array() const;
  const Object* as_object() const;
  Storage& storage() { return storage_; }
  const Storage& storage() const { return storage_; }

  // What this value is, for "invalid type" and "invalid value" messages.
  Unexpected unexpected() const;

 private:
  Storage storage_;
};

struct Member {
  Text key;
  Value value;
};

inline Value::Value(Storage storage) : storage_(std::move(storage)) {}
inline const Value::Array* Value::as_array() const {
  const auto* items = std::get_if<Boxed<Array>>(&storage_);
  return items == nullptr ? nullptr : &items->get();
}
inline const Value::Object* Value::as_object() const {
  const auto* members = std::get_if<Boxed<Object>>(&storage_);
  return members == nullptr ? nullptr : &members->get();
}

// Buffers the next value of the text whole.
ReadStatus read_value(TextReader& reader, Value& out);

}  // namespace quorvan::base::json
