#include "testing/wire/native_precommit_record.hpp"

#include <cstring>

#include "base/little_endian.hpp"
#include "driver/native_records.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace quorvan::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  base::store_le<std::uint16_t>(&b[at], v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  base::store_le<std::uint32_t>(&b[at], v);
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  base::store_le<std::uint64_t>(&b[at], v);
}
void put_id(Bytes& b, std::size_t at, std::uint8_t first) {
  for (std::size_t i = 0; i < 16; ++i) b[at + i] = static_cast<std::uint8_t>(first + i);
}

constexpr std::size_t kAck = 8, kPbr1 = 128, kEkb1 = 256;
constexpr std::uint8_t kBindingId = kPrecommitBindingId, kSecondId = kPrecommitSecondId;

}  // namespace

std::vector<std::uint8_t> complete_handoff_precommit_record() {
  Bytes b(384, 0);
  std::memcpy(b.data(), "QVPC", 4);
  put16(b, 4, 3);
  put16(b, 6, 384);
  // The acknowledged binding.
  put16(b, kAck, 5);
  put16(b, kAck + 2, 72);
  put32(b, kAck + 4, 0x2000000);
  put64(b, kAck + 8, 0xFE001);
  put_id(b, kAck + 16, kBindingId);
  put_id(b, kAck + 32, 0x70);
  put32(b, kAck + 56, 8);
  put32(b, kAck + 60, 4);
  put32(b, kAck + 64, 16);
  // The record's own ids, word and lower mark.
  put_id(b, 80, kBindingId);
  put_id(b, 96, kSecondId);
  put32(b, 112, 9);
  put64(b, 120, 100);
  // "PBR1".
  std::memcpy(&b[kPbr1], "PBR1", 4);
  put16(b, kPbr1 + 4, 1);
  put16(b, kPbr1 + 6, 128);
  put64(b, kPbr1 + 8, 77);
  put64(b, kPbr1 + 16, 0xFFFF);
  put_id(b, kPbr1 + 32, kBindingId);
  put_id(b, kPbr1 + 48, kSecondId);
  put_id(b, kPbr1 + 64, 0xA0);
  put32(b, kPbr1 + 80, 8);
  put32(b, kPbr1 + 88, 3);
  put32(b, kPbr1 + 92, 1);
  put64(b, kPbr1 + 96, 300);
  // "EKB1".
  std::memcpy(&b[kEkb1], "EKB1", 4);
  put16(b, kEkb1 + 4, 1);
  put16(b, kEkb1 + 6, 128);
  put64(b, kEkb1 + 8, 55);
  put_id(b, kEkb1 + 16, 0xC0);
  put_id(b, kEkb1 + 32, kBindingId);
  put_id(b, kEkb1 + 48, kSecondId);
  put_id(b, kEkb1 + 64, 0xE0);
  put64(b, kEkb1 + 88, 200);
  return b;
}

std::vector<std::uint8_t> installation_policy_record(
    const std::array<std::uint8_t, 16>& installation, std::uint64_t image_bytes,
    const std::array<std::uint8_t, 32>& image_sha256, const std::array<std::uint8_t, 16>& first,
    const std::array<std::uint8_t, 16>& second) {
  constexpr std::uint64_t kRequest = 0x5150;
  auto header = v1_gen2_control::build_installation_policy_header(kRequest, installation,
                                                                  image_bytes, image_sha256);
  if (!header.ok()) return {};
  Bytes record = *header;
  const auto answer = driver::encode(driver::Eak1{kRequest, 0, 15, 0, 0, 0, 0, first, second});
  record.insert(record.end(), answer.begin(), answer.end());
  return record;
}

}  // namespace quorvan::testing
