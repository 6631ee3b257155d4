#pragma once

// The backend's answer to a device registration ("/v1/device/register") and the challenge the
// Install Resume service sends on the install-authorization pipe, with the bounds and checks the
// client applies before it uses either. Both are strict records: every key required, none
// repeated, no unknown key, no null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

namespace device_registration {
struct Reply {
  std::string device_id;
  std::string address;  // checked, then dropped
};
}  // namespace device_registration

// Written by the Install Resume service, read by the client.
struct InstallationChallenge {
  std::uint32_t schema = 0;
  std::array<std::uint8_t, 16> installation{};
  std::array<std::uint8_t, 16> transaction{};
  std::array<std::uint8_t, 32> candidate{};
  std::array<std::uint8_t, 16> boot{};
  std::array<std::uint8_t, 16> nonce{};
  friend bool operator==(const InstallationChallenge&, const InstallationChallenge&) = default;
};

inline constexpr std::size_t kMostDeviceRegistrationReplyBytes = 4'096;
inline constexpr std::size_t kMostInstallationChallengeBytes = 4'096;
inline constexpr std::size_t kMostDeviceAddressBytes = 64;

inline constexpr std::string_view kRegisteredDeviceResponseBound =
    "registered-device response bound";
inline constexpr std::string_view kRegisteredDeviceResponseShape =
    "registered-device response shape";
inline constexpr std::string_view kInstallationChallengeBound = "installation challenge bound";
inline constexpr std::string_view kInstallationChallengeIdentity =
    "installation challenge identity";
inline constexpr std::string_view kInstallationCoordinatorExited =
    "installation coordinator exited";

// While the registration answer is collected: refused as soon as it holds more than the bound.
base::Status check_device_registration_reply_size(std::size_t collected_bytes);
// The whole collected answer: its size, its reading, then the identifier's and the address's
// shape. The device identifier the backend assigned.
base::Result<std::string> read_device_registration_reply(std::string_view body);

// The frame's 32-bit length, before any byte of it is read: 1 to the bound.
base::Status check_installation_challenge_length(std::uint32_t length);
// The frame's bytes: read, then only schema 1 with no all-zero identity.
base::Result<InstallationChallenge> read_installation_challenge(
    std::span<const std::uint8_t> frame);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::device_registration::Reply> {
  using T = api_types::device_registration::Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("device_id", &T::device_id),
      required("address", &T::address),
  };
};

template <>
struct RecordTraits<api_types::InstallationChallenge> {
  using T = api_types::InstallationChallenge;
  static constexpr std::string_view name = "InstallationChallenge";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),       required("installation", &T::installation),
      required("transaction", &T::transaction), required("candidate", &T::candidate),
      required("boot", &T::boot),           required("nonce", &T::nonce),
  };
};

}  // namespace quorvan::base::json
