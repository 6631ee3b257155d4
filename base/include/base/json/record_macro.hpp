#pragma once

// Opens the field table of a record that refuses unknown keys, inside namespace
// quorvan::base::json; the fields follow in braces and the specialisation closes after them:
//   QUORVAN_RECORD_TRAITS(migration::Member, "Member", named){
//       required("name", &T::name),
//   };
//   };

#include <string_view>
#include <tuple>

#include "base/json/codec.hpp"

#define QUORVAN_RECORD_TRAITS(Type, Name, Shape)                     \
  template <>                                                        \
  struct RecordTraits<Type> {                                        \
    using T = Type;                                                  \
    static constexpr std::string_view name = Name;                   \
    static constexpr RecordShape shape = RecordShape::Shape;         \
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse; \
    static constexpr auto fields = std::tuple
