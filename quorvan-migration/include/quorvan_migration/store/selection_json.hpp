#pragma once

// The selector file's record as the shared JSON codec reads and writes it: the store's credential
// rotation and the device identity's credential slots read and write this one record.

#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<migration::Selection> {
  using T = migration::Selection;
  static constexpr std::string_view name = "Selection";
  // Read from an object or an array; the store writes objects.
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),     required("installation", &T::installation),
      required("sequence", &T::sequence), required("slot", &T::slot),
      required("request", &T::request),   required("leaf", &T::leaf),
      required("record", &T::record),
  };
};

}  // namespace quorvan::base::json
