#pragma once

// The backend's route offers as the client reads them: the reply of "v1/routes/set-ticket" (a
// primary offer and, when granted, a standby one) and the single offer of a path request, each a
// whole reply body read by the client's rules. The client never checks or alters a claim or the
// MAC; it hands the offers on as read.

#include <optional>
#include <string_view>
#include <tuple>

#include "api_types/backend/route_claims.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct V1SetTicketResponse {
  V1TransportOffer primary;
  std::optional<V1TransportOffer> standby;
};

base::Result<V1SetTicketResponse, base::json::ReadError> read_v1_set_ticket_response_json(
    std::string_view body);
base::Result<V1TransportOffer, base::json::ReadError> read_v1_transport_offer_json(
    std::string_view body);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1SetTicketResponse> {
  using T = api_types::V1SetTicketResponse;
  static constexpr std::string_view name = "V1SetTicketResponse";
  static constexpr auto fields = std::tuple{
      required("primary", &T::primary),
      defaulted("standby", &T::standby),  // an array form may leave it out
  };
};

}  // namespace quorvan::base::json
