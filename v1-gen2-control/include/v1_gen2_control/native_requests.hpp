#pragma once

// The service's side of the native records: which code and reply buffer each function uses,
// request records stamped with the opening's next request id, and the checks every reply passes
// before anything in it is used. A reply that fails a check is refused as a whole with
// native_redemption_error.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"
#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_gen2_control {

struct NativeFunction {
  std::uint32_t function = 0;
  std::string_view request;       // request tag(s)
  std::string_view reply;         // reply tag(s)
  std::uint32_t reply_bytes = 0;  // the reply buffer the service hands the driver
};

// The route service's functions (the recovery fence exchange included); none for the UDP
// functions, whose buffers their own records size, and for functions that are not served.
std::optional<NativeFunction> native_function(std::uint32_t function);
// The admission function's reply buffer depends on the action: 224 bytes for 7, exactly 64 for 9,
// exactly 2112 for 10, 96 for the control actions.
std::uint32_t admission_reply_bytes(std::uint32_t action);

// A request record with the opening's next request id, encoded; native_redemption_error once
// the dispatcher is stopped or the ids are exhausted.
template <class Record>
base::Result<driver::Bytes, IoError> build_native_request(NativeDevice& device, Record record) {
  auto id = next_native_request_id(device);
  if (!id) return base::fail(std::move(id).error());
  record.request_id = *id;
  return driver::encode(record);
}

// How each reply record that echoes a request id is read, and which identifier sent with the
// request (a challenge or a session) it must echo as well.
template <class Record>
struct NativeReply;
template <>
struct NativeReply<driver::Eak1> {
  static constexpr auto decode = &driver::decode_eak1;
};
template <>
struct NativeReply<driver::Era1> {
  static constexpr auto decode = &driver::decode_era1;
};
template <>
struct NativeReply<driver::Ebr1> {
  static constexpr auto decode = &driver::decode_ebr1;
  static constexpr auto echoed = &driver::Ebr1::challenge;
};
template <>
struct NativeReply<driver::Pbr1> {
  static constexpr auto decode = &driver::decode_pbr1;
  static constexpr auto echoed = &driver::Pbr1::challenge;
};
template <>
struct NativeReply<driver::Ekb1> {
  static constexpr auto decode = &driver::decode_ekb1;
  static constexpr auto echoed = &driver::Ekb1::challenge;
};
template <>
struct NativeReply<driver::Eqr2> {
  static constexpr auto decode = &driver::decode_eqr2;
  static constexpr auto echoed = &driver::Eqr2::session;
};

template <class Record>
concept EchoingNativeReply = requires {
  NativeReply<Record>::echoed;
};

// The one check of a reply that echoes a request id: `reply` must decode as `Record`, echo
// `request_id` and, for a record that carries one, the identifier sent (`echoed`); an
// acknowledgement must also report success.
template <class Record, std::same_as<driver::Id16>... Echoed>
base::Result<Record, IoError> check_native_reply(driver::ByteView reply, std::uint64_t request_id,
                                                 const Echoed&... echoed) {
  static_assert(sizeof...(Echoed) == (EchoingNativeReply<Record> ? 1u : 0u),
                "an echoing reply is checked against the identifier sent, the others against none");
  auto decoded = NativeReply<Record>::decode(reply);
  if (!decoded || decoded->request_id != request_id) return base::fail(native_redemption_error());
  if constexpr (EchoingNativeReply<Record>) {
    const std::array<driver::Id16, 1> sent{echoed...};
    const Record& got = *decoded;
    if (got.*NativeReply<Record>::echoed != sent[0]) {
      return base::fail(native_redemption_error());
    }
  }
  if constexpr (std::is_same_v<Record, driver::Eak1>) {
    if (decoded->status != 0) return base::fail(native_redemption_error());
  }
  return std::move(decoded).value();
}

// What an acknowledgement must name beyond its echoed id and success. `object_mode`: 0, the
// object is 0; 1, it is not 0; 2, it is `object` (not 0); 3, it is 0 or `object` (not 0).
// `duration_limit` 0: no time is granted; n: 1..n ms (at most 30,000). With `binding`, the
// acknowledgement names that driver and service.
struct NativeExpectation {
  std::uint8_t object_mode = 0;
  std::uint64_t object = 0;
  std::uint64_t request_id = 0;
  std::uint64_t subject = 0;
  std::uint64_t sequence = 0;
  std::uint32_t operation = 0;
  std::uint32_t duration_limit = 0;
  std::optional<NativeRegistration> binding;
};
// The acknowledgement's check: 96 bytes of a sound EAK1 with its reserved bytes clear, the
// expected id, status 0, operation, subject, sequence, object and granted time, and two distinct
// non-zero identities (the expected ones when asked). Anything else is native_redemption_error.
base::Result<driver::Eak1, IoError> check_native_acknowledgement(
    driver::ByteView reply, const NativeExpectation& expected);

// The operation an acknowledgement names for each request it answers.
namespace native_operation {
inline constexpr std::uint32_t kServiceBinding = 1;
}  // namespace native_operation

// The service binding record, built only from sound inputs: a request id from the opening, the
// family 0, 4 or 6, the application identifier of 4 to 4,096 bytes (UTF-16, rooted, one
// terminating NUL and no other) and a descriptor of 48 to 4,096 bytes; native_redemption_error
// otherwise, before anything is sent.
base::Result<driver::Bytes, IoError> build_service_binding(NativeDevice& device,
                                                           driver::Esb1 binding);

// Whether `app` is an application identifier the driver's records carry: 4 to 4,096 bytes of
// UTF-16 beginning with a root (a backslash, or the slash the platform roots image paths with
// here), with one terminating NUL character and no other.
bool native_application_path_ok(driver::ByteView app);

// The handshake's answer: the nonce echoed, every capability of a driver with its UDP module
// (0x7F), two distinct non-zero identities, and the driver's fixed limits (10,000 ms leases,
// 5,000 ms candidates, 256 receipts); anything else is native_redemption_error.
base::Result<driver::Epn1, IoError> check_epn1_reply(driver::ByteView reply,
                                                     const driver::Id16& nonce);
base::Result<driver::CapabilityRecord, IoError> check_capability_reply(
    driver::ByteView reply, const driver::Id16& expected_driver);

}  // namespace quorvan::v1_gen2_control
