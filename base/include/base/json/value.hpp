#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/text_reader.hpp"

namespace quorvan::base::json {

struct Member;

// One JSON value copied whole: members keep their order and repeated keys, numbers keep the
// reader's classification. Typed readers can read it later exactly as they read text.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() = default;
  // Defined once Member is complete: clang instantiates the variant's members eagerly.
  explicit Value(Storage storage);

  bool is_null() const { return storage_.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&storage_); }
  const std::int64_t* as_negative() const { return std::get_if<std::int64_t>(&storage_); }
  const double* as_float() const { return std::get_if<double>(&storage_); }
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  const Object* as_object() const { return std::get_if<Object>(&storage_); }
  Storage& storage() { return storage_; }
  const Storage& storage() const { return storage_; }

  // What this value is, for "invalid type" and "invalid value" messages.
  Unexpected unexpected() const;

 private:
  Storage storage_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value(Storage storage) : storage_(std::move(storage)) {}

// Buffers the next value of the text whole.
ReadStatus read_value(TextReader& reader, Value& out);

}  // namespace quorvan::base::json
