#pragma once

// The trust anchor approved configurations are checked against. It lives here, below the data
// plane, the enrollment and the install library, because all read it: the data plane to verify
// configurations, the enrollment to check the service CA it enrolls against, the install release
// record to carry the one of the installation it describes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct Authority {
  std::string baseline;
  std::string key_id;
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t minimum_sequence = 0;
  std::uint64_t maximum_lifetime_seconds = 0;
  std::array<std::uint8_t, 32> service_ca_sha256{};
  std::array<std::uint8_t, 32> permit_sha256{};
  friend bool operator==(const Authority&, const Authority&) = default;
};

// "configuration authority identity" or "configuration authority bounds" for an anchor that is
// not well formed.
base::Status validate_configuration_authority(const Authority& authority);
base::Result<Authority, base::json::ReadError> read_authority_json(std::string_view text);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::Authority> {
  using T = api_types::Authority;
  static constexpr std::string_view name = "Authority";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("baseline", &T::baseline),
      required("key_id", &T::key_id),
      required("public_key", &T::public_key),
      required("minimum_sequence", &T::minimum_sequence),
      required("maximum_lifetime_seconds", &T::maximum_lifetime_seconds),
      required("service_ca_sha256", &T::service_ca_sha256),
      required("permit_sha256", &T::permit_sha256),
  };
};

}  // namespace quorvan::base::json
