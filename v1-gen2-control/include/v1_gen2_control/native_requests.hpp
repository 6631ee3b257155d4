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

// EPN1 carries capability bits where other replies echo the id: it must echo the nonce.
base::Result<driver::Epn1, IoError> check_epn1_reply(driver::ByteView reply,
                                                     const driver::Id16& nonce);
base::Result<driver::CapabilityRecord, IoError> check_capability_reply(
    driver::ByteView reply, const driver::Id16& expected_driver);

}  // namespace quorvan::v1_gen2_control
