#pragma once

// The backend's signed route ticket, carried as it came: the service holds no key for `mac`.

#include <string>
#include <string_view>
#include <tuple>

#include "api_types/route_claims.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

struct V1SignedTicket {
  V1RouteClaims claims;
  std::string mac;
};

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1SignedTicket> {
  using T = api_types::V1SignedTicket;
  static constexpr std::string_view name = "V1SignedTicket";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("claims", &T::claims),
      required("mac", &T::mac),
  };
};

}  // namespace quorvan::base::json
