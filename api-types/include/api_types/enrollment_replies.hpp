#pragma once

// The device identity enrollment's reply bodies beside the issued identity (install_bindings.hpp):
// the challenge the backend answers a begin request with, and the installation it holds for the
// device. Both refuse unknown keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "api_types/install_bindings.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

struct EnrollmentChallenge {
  std::uint32_t schema = 0;
  InstallationBinding binding;
  std::array<std::uint8_t, 16> request{};
  std::array<std::uint8_t, 32> csr_sha256{};
  std::optional<std::array<std::uint8_t, 32>> previous;
  std::optional<std::array<std::uint8_t, 16>> replace_installation;
  std::array<std::uint8_t, 32> nonce{};
  std::array<std::uint8_t, 32> server_key{};
  std::uint64_t expires_at = 0;
};

struct RegisteredInstallation {
  std::optional<std::array<std::uint8_t, 16>> installation;
};

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::EnrollmentChallenge> {
  using T = api_types::EnrollmentChallenge;
  static constexpr std::string_view name = "EnrollmentChallenge";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("binding", &T::binding),
      required("request", &T::request),
      required("csr_sha256", &T::csr_sha256),
      optional("previous", &T::previous),
      optional("replace_installation", &T::replace_installation),
      required("nonce", &T::nonce),
      required("server_key", &T::server_key),
      required("expires_at", &T::expires_at),
  };
};

template <>
struct RecordTraits<api_types::RegisteredInstallation> {
  using T = api_types::RegisteredInstallation;
  static constexpr std::string_view name = "RegisteredInstallation";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      optional("installation", &T::installation),
  };
};

}  // namespace quorvan::base::json
