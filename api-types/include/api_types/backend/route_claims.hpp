#pragma once

// The claims of a signed route ticket. Keys the record does not know are skipped.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct V1RouteClaims {
  std::uint32_t version = 0;
  std::string session_id;
  std::string account_id;
  std::string device_id;
  std::string session_group;
  std::vector<std::string> executable_basenames;
  std::string matchers_sha256;
  std::string game_slug;
  std::string logical_route;
  std::vector<std::string> path;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;

  friend bool operator==(const V1RouteClaims&, const V1RouteClaims&) = default;
};

base::Result<V1RouteClaims, base::json::ReadError> read_v1_route_claims_json(std::string_view text);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1RouteClaims> {
  using T = api_types::V1RouteClaims;
  static constexpr std::string_view name = "V1RouteClaims";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("session_id", &T::session_id),
      required("account_id", &T::account_id),
      required("device_id", &T::device_id),
      required("session_group", &T::session_group),
      required("executable_basenames", &T::executable_basenames),
      required("matchers_sha256", &T::matchers_sha256),
      required("game_slug", &T::game_slug),
      required("logical_route", &T::logical_route),
      required("path", &T::path),
      required("issued_at", &T::issued_at),
      required("expires_at", &T::expires_at),
  };
};

}  // namespace quorvan::base::json
