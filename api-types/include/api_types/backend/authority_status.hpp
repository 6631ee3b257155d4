#pragma once

// The backend's authority status for a bearer credential: the account it names, the device it
// is bound to and the account's credential generation. The route service checks its sessions
// against it; the installer takes the generation the installation's identity is bound to from
// it. Members beyond these are skipped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

inline constexpr std::string_view kAuthorityStatusPath = "/v1/gen2/authority-status";
inline constexpr std::size_t kAuthorityStatusReplyLimit = 16384;

struct CurrentAuthority {
  std::string sub;
  std::string dev;
  std::uint64_t generation = 0;
  bool operator==(const CurrentAuthority&) const = default;
};

}  // namespace quorvan::api_types

namespace quorvan::base::json {
template <>
struct RecordTraits<api_types::CurrentAuthority> {
  using T = api_types::CurrentAuthority;
  static constexpr std::string_view name = "CurrentAuthority";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("sub", &T::sub),
      required("dev", &T::dev),
      required("generation", &T::generation),
  };
};
}  // namespace quorvan::base::json

namespace quorvan::api_types {

inline base::Result<CurrentAuthority, base::json::ReadError> read_current_authority(
    std::string_view body) {
  return base::json::read_json<CurrentAuthority>(body);
}

}  // namespace quorvan::api_types
