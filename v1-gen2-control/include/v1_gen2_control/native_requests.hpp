#pragma once

// The service's side of the native records: which code and reply buffer each function uses,
// request records stamped with the opening's next request id, and the checks every reply passes
// before anything in it is used. A reply that fails a check is refused as a whole with
// native_redemption_error.

#include <cstdint>
#include <optional>
#include <string_view>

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

// A decoded reply that must echo `request_id`.
template <class Record>
base::Result<Record, IoError> check_native_reply(base::Result<Record> decoded,
                                                 std::uint64_t request_id) {
  if (!decoded || decoded->request_id != request_id) return base::fail(native_redemption_error());
  return std::move(decoded).value();
}

base::Result<driver::Eak1, IoError> check_eak1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id);
base::Result<driver::Era1, IoError> check_era1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id);
base::Result<driver::Ebr1, IoError> check_ebr1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& challenge);
base::Result<driver::Pbr1, IoError> check_pbr1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& challenge);
base::Result<driver::Ekb1, IoError> check_ekb1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& challenge);
base::Result<driver::Eqr2, IoError> check_eqr2_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& session);
// EPN1 carries capability bits where other replies echo the id: it must echo the nonce.
base::Result<driver::Epn1, IoError> check_epn1_reply(driver::ByteView reply,
                                                     const driver::Id16& nonce);
base::Result<driver::CapabilityRecord, IoError> check_capability_reply(
    driver::ByteView reply, const driver::Id16& expected_driver);

}  // namespace quorvan::v1_gen2_control
