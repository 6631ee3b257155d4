#pragma once

// The lease that admits one Start, as the service status carries it.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::api_types {

// The issuing service run and the reservation's sequence.
struct V1StartLease {
  std::uint64_t instance = 0;
  std::uint64_t seq = 0;

  friend bool operator==(const V1StartLease&, const V1StartLease&) = default;
};

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1StartLease> {
  using T = api_types::V1StartLease;
  static constexpr std::string_view name = "V1StartLease";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("instance", &T::instance),
      required("seq", &T::seq),
  };
};

}  // namespace quorvan::base::json
