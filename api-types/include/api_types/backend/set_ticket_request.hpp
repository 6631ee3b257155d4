#pragma once

// The body of "v1/routes/set-ticket": the ticket an exit group of a route set needs, asked for
// by route set, device, game and exit. Written in this field order.

#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::api_types {

struct V1SetTicketRequest {
  std::string route_set_id;
  std::string device_id;
  std::string game_slug;
  std::string exit_region_id;
  std::optional<std::string> exit_relay_id;  // written as null when absent
  bool want_standby = false;
};

// Appends the request's compact JSON object to `out`.
void write_v1_set_ticket_request_json(const V1SetTicketRequest& request, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1SetTicketRequest> {
  using T = api_types::V1SetTicketRequest;
  static constexpr std::string_view name = "V1SetTicketRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("route_set_id", &T::route_set_id),
      required("device_id", &T::device_id),
      required("game_slug", &T::game_slug),
      required("exit_region_id", &T::exit_region_id),
      optional("exit_relay_id", &T::exit_relay_id),
      required("want_standby", &T::want_standby),
  };
};

}  // namespace quorvan::base::json
