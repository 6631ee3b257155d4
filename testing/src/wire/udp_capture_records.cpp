#include "testing/wire/udp_capture_records.hpp"

#include <algorithm>

#include "testing/ids.hpp"

namespace quorvan::testing {

namespace {

template <class T>
void put_le(driver::Bytes& b, std::size_t at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

driver::Epw1 udp_scope_policy(std::uint8_t family) {
  driver::Epw1 w;
  w.driver = id16(1);
  w.service = id16(40);
  w.app.fill(0x61);
  w.scope = 11;
  w.policy = 21;
  w.policy_value_2 = 22;
  w.listener = 23;
  w.policy_value_4 = 24;
  w.policy_value_5 = 25;
  w.session_value = 26;
  w.listening_family = family;
  w.listening_compartment = 1;
  return w;
}

driver::Bytes udp_capture_record(const driver::Epw1& w, char digit, std::uint64_t request_id,
                                 const driver::Id16& tag, std::uint32_t state, std::uint32_t index,
                                 std::size_t payload) {
  const std::size_t header = digit == '1' ? 256 : 288;
  driver::Bytes b(header + payload, 0);
  b[0] = 'E';
  b[1] = 'U';
  b[2] = 'D';
  b[3] = static_cast<std::uint8_t>(digit);
  put_le<std::uint16_t>(b, 4, static_cast<std::uint16_t>(digit - '0'));
  put_le<std::uint16_t>(b, 6, static_cast<std::uint16_t>(header));
  put_le<std::uint32_t>(b, 8, static_cast<std::uint32_t>(b.size()));
  put_le<std::uint64_t>(b, 16, request_id);
  std::copy(w.driver.begin(), w.driver.end(), b.begin() + 24);
  std::copy(w.service.begin(), w.service.end(), b.begin() + 40);
  put_le<std::uint64_t>(b, 56, w.scope);
  const std::array<std::uint64_t, 6> words{w.policy,         w.policy_value_2, w.policy_value_4,
                                           w.policy_value_5, w.session_value,  w.listener};
  for (std::size_t i = 0; i < 6; ++i) put_le<std::uint64_t>(b, 64 + 8 * i, words[i]);
  for (std::size_t i = 0; i < 6; ++i) put_le<std::uint64_t>(b, 112 + 8 * i, 100 + i);
  put_le<std::uint64_t>(b, 152, 103);  // equal to the value at 136
  std::copy(w.app.begin(), w.app.end(), b.begin() + 160);
  put_le<std::uint32_t>(b, 192, 8000);
  std::copy(tag.begin(), tag.end(), b.begin() + 200);
  put_le<std::uint32_t>(b, 216, state);
  put_le<std::uint32_t>(b, 220, index);
  put_le<std::uint32_t>(b, 224, w.listening_compartment);
  put_le<std::uint32_t>(b, 236, digit == '1' ? 4u : digit == '2' ? 6u : 0x00010604u);
  put_le<std::uint16_t>(b, 240, 50000);
  put_le<std::uint16_t>(b, 242, 3074);
  put_le<std::uint32_t>(b, 252, static_cast<std::uint32_t>(payload));
  const std::array<std::uint8_t, 4> a4{192, 168, 1, 9}, b4{93, 184, 216, 34};
  if (digit == '2') {
    b[256] = 0xFE;
    b[257] = 0x80;
    b[271] = 9;
    b[272] = 0x26;
    b[273] = 0x06;
    b[287] = 1;
  } else {
    std::copy(a4.begin(), a4.end(), b.begin() + 244);
    std::copy(b4.begin(), b4.end(), b.begin() + 248);
    if (digit == '3') {
      b[282] = 0xFF;
      b[283] = 0xFF;
      std::copy(b4.begin(), b4.end(), b.begin() + 284);
    }
  }
  for (std::size_t i = header; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

}  // namespace quorvan::testing
