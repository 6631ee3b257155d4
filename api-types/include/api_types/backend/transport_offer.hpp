#pragma once

// The backend's grant of one relay path and the control-plane time sample that travel inside
// local command payloads. Keys the records do not know are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api_types/backend/route_claims.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

// The route service carries `mac` as it came: it holds no key for it.
struct V1SignedTicket {
  V1RouteClaims claims;
  std::string mac;

  friend bool operator==(const V1SignedTicket&, const V1SignedTicket&) = default;
};

struct V1TransportOffer {
  V1SignedTicket ticket;
  std::string ingress_address;  // kept as received; the relay connection parses it
  std::string ingress_tls_name;
  std::optional<std::string> interface_id;

  friend bool operator==(const V1TransportOffer&, const V1TransportOffer&) = default;
};

// All figures in milliseconds. The ticket clock adopts a sample only with both trailing fields.
struct V1ServerTime {
  std::uint64_t unix_ms = 0;
  std::uint64_t uncertainty_ms = 0;
  std::optional<std::uint64_t> sample_age_ms;
  std::optional<std::uint64_t> exported_boot_ms;

  friend bool operator==(const V1ServerTime&, const V1ServerTime&) = default;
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

template <>
struct RecordTraits<api_types::V1TransportOffer> {
  using T = api_types::V1TransportOffer;
  static constexpr std::string_view name = "V1TransportOffer";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("ticket", &T::ticket),
      required("ingress_address", &T::ingress_address),
      required("ingress_tls_name", &T::ingress_tls_name),
      defaulted("interface_id", &T::interface_id),
  };
};

template <>
struct RecordTraits<api_types::V1ServerTime> {
  using T = api_types::V1ServerTime;
  static constexpr std::string_view name = "V1ServerTime";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("unix_ms", &T::unix_ms),
      required("uncertainty_ms", &T::uncertainty_ms),
      absent_by_default("sample_age_ms", &T::sample_age_ms),
      absent_by_default("exported_boot_ms", &T::exported_boot_ms),
  };
};

}  // namespace quorvan::base::json
