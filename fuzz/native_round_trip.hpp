#pragma once

// The round trip of one fixed-layout device record: what decodes must encode, and what it
// encodes to must decode and encode again to the same bytes.

#include <cstdint>
#include <string_view>

#include "driver/admission_records.hpp"
#include "driver/native_records.hpp"
#include "fuzz_support.hpp"

namespace quorvan::fuzz {

template <class Decode>
void check_native_record(std::string_view name, Decode decode, driver::ByteView bytes) {
  const auto first = decode(bytes);
  if (!first) return;
  const driver::Bytes written = driver::encode(*first);
  const auto second = decode(driver::ByteView(written));
  require(second.ok(), "an encoded device record does not decode", name);
  require(driver::encode(*second) == written, "an encoded device record decodes different", name);
}

}  // namespace quorvan::fuzz
