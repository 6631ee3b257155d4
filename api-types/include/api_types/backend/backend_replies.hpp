#pragma once

// Bounded collection of backend reply bodies, and the two single-key replies of the Gen2 account
// session: the relay permit for one TCP endpoint and the backend's identifier of this device.
// Both replies are named `Reply` in the scope of their own request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// The largest body a reply may have and the refusal when it would grow past it.
struct ReplyBound {
  std::size_t bytes;
  std::string_view refusal;
};

inline constexpr ReplyBound kProbeCatalogReplyBound{262'144, "control response too large"};
inline constexpr ReplyBound kInitialPlanReplyBound{262'144, "initial plan response bound"};
inline constexpr ReplyBound kDestinationProbeReplyBound{8'192, "destination probe reply too large"};
inline constexpr ReplyBound kEndpointPermitReplyBound{4'096, "permit response bound"};
inline constexpr ReplyBound kRegisteredDeviceReplyBound{1'024,
                                                        "registered-device lookup response bound"};

// Collects a body chunk by chunk and refuses it as soon as its total length would pass the
// bound, so an oversized body is never held whole. Once refused it stays refused.
class ReplyBody {
 public:
  explicit ReplyBody(ReplyBound bound) : bound_(bound) {}

  base::Status append(std::string_view chunk);
  std::string_view text() const { return text_; }

 private:
  ReplyBound bound_;
  std::string text_;
  bool refused_ = false;
};

namespace endpoint_permit {
struct Reply {
  std::string permit;
};
}  // namespace endpoint_permit

namespace registered_device {
struct Reply {
  std::string registered_device_id;
};
}  // namespace registered_device

// The endpoint record a permit request sends as "ticket", and the most characters the permit
// text may have.
inline constexpr std::size_t kEndpointRecordSize = 448;
inline constexpr std::size_t kPermitTextBound = 1'024;

base::Result<endpoint_permit::Reply, base::json::ReadError> read_endpoint_permit_reply_json(
    std::string_view body);
// The client's reading skips keys the reply does not name; the route service's refuses them.
base::Result<registered_device::Reply, base::json::ReadError> read_registered_device_reply_json(
    std::string_view body, base::json::ReadRules rules = base::json::ReadRules::service);

// Reads a collected permit reply and decodes its permit (URL-safe base64, no padding, zero
// trailing bits): the JSON reader's text, "permit encoding bound", or the decoder's text. The
// decoded bytes go to the endpoint permit parser of the TCP transport.
base::Result<std::vector<std::uint8_t>> decode_endpoint_permit_reply(std::string_view body);

// The endpoint record a parsed permit carries must be the one the request sent, byte for byte:
// else "backend changed native ticket".
base::Status check_permit_ticket(std::span<const std::uint8_t> carried,
                                 std::span<const std::uint8_t> sent);

// What the device lookup needs to know of the account session's backend proof.
struct AccountProofView {
  bool live = false;
  std::chrono::steady_clock::time_point deadline{};
};

// Reads a collected registered-device reply: the JSON reader's text, "UDP registered device UUID
// shape" unless the identifier is a canonical lowercase non-nil UUID, then "account proof ended
// during device lookup" unless the proof is live with its deadline still ahead of `now`.
base::Result<std::string> read_registered_device_reply(std::string_view body,
                                                       const AccountProofView& proof,
                                                       std::chrono::steady_clock::time_point now);

// URL-safe base64 without padding; refuses other symbols, padding, an impossible length and
// non-zero trailing bits, each with its own text.
base::Result<std::vector<std::uint8_t>> decode_base64_url_unpadded(std::string_view text);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::endpoint_permit::Reply> {
  using T = api_types::endpoint_permit::Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{required("permit", &T::permit)};
};

template <>
struct RecordTraits<api_types::registered_device::Reply> {
  using T = api_types::registered_device::Reply;
  static constexpr std::string_view name = "Registered";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields =
      std::tuple{required("registered_device_id", &T::registered_device_id)};
};

}  // namespace quorvan::base::json
