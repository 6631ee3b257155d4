#include "driver/admission_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/little_endian.hpp"

namespace quorvan::driver {
namespace {

// Each member sits where the other side reads it; a table with a member moved or a width
// changed fails here before any peer sees it.
TEST(AdmissionRecords, EachMemberSitsAtItsOffset) {
  AdmissionHeader h;
  h.request_id = 0x1111;
  h.action = 3;
  h.lease_ms = 0x2222;
  h.authorization = 0x3333;
  h.selection = 0x4444;
  h.floor = 0x5555;
  h.catalogue = 0x6666;
  h.installation.fill(0x71);
  h.device.fill(0x72);
  h.account.fill(0x73);
  h.application_digest.fill(0x74);
  h.descriptor_digest.fill(0x75);
  h.application_bytes = 2;
  h.descriptor_bytes = 64;
  const Bytes app{'a', 0};
  const Bytes sd(64, 0x5D);
  const Bytes out = encode_admission_request(h, app, sd);
  ASSERT_EQ(out.size(), 258u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "GAI1");
  EXPECT_EQ(base::load_le<std::uint16_t>(&out[4]), 1u);
  EXPECT_EQ(base::load_le<std::uint16_t>(&out[6]), 258u);
  const struct {
    std::size_t at;
    std::size_t width;
    std::uint64_t value;
  } words[] = {{8, 8, 0x1111},   {16, 4, 3},       {20, 4, 0x2222}, {24, 8, 0x3333},
               {32, 8, 0x4444},  {40, 8, 0x5555},  {48, 8, 0x6666}, {184, 4, 2},
               {188, 4, 64}};
  for (const auto& w : words) {
    const std::uint64_t got = w.width == 8 ? base::load_le<std::uint64_t>(&out[w.at])
                                           : base::load_le<std::uint32_t>(&out[w.at]);
    EXPECT_EQ(got, w.value) << w.at;
  }
  const struct {
    std::size_t at;
    std::size_t size;
    std::uint8_t fill;
  } arrays[] = {{56, 16, 0x71}, {72, 32, 0x72}, {104, 16, 0x73}, {120, 32, 0x74},
                {152, 32, 0x75}, {194, 64, 0x5D}};
  for (const auto& a : arrays) {
    for (std::size_t i = 0; i < a.size; ++i) EXPECT_EQ(out[a.at + i], a.fill) << a.at + i;
  }
  const auto read = read_admission_header(out);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->tag_and_version);
  EXPECT_EQ(read->length, 258u);
  EXPECT_EQ(read->header, h);
  EXPECT_FALSE(read_admission_header(ByteView(out).first(191)).has_value());

  // The retirement answer carries the stored header with this request's id, then the two
  // identities; its end form has nothing but the id before them.
  RetirementAnswer answer{0x99, h, Id16{0xD1}, Id16{0x5E}};
  Bytes bytes = encode(answer);
  ASSERT_EQ(bytes.size(), 224u);
  EXPECT_EQ(base::load_le<std::uint16_t>(&bytes[6]), 224u);
  EXPECT_EQ(base::load_le<std::uint64_t>(&bytes[8]), 0x99u);
  EXPECT_EQ(base::load_le<std::uint64_t>(&bytes[32]), 0x4444u);
  EXPECT_EQ(bytes[192], 0xD1);
  EXPECT_EQ(bytes[208], 0x5E);
  auto back = read_retirement_answer_layout(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->header);
  ASSERT_TRUE(back->answer.next.has_value());
  EXPECT_EQ(back->answer.next->selection, 0x4444u);
  answer.next.reset();
  bytes = encode(answer);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "GAE1");
  back = read_retirement_answer_layout(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->header && back->end_clear);
  EXPECT_FALSE(back->answer.next.has_value());
  bytes[100] = 1;
  EXPECT_FALSE(read_retirement_answer_layout(bytes)->end_clear);

  // The refusal list: the header's sizes and each entry's fields.
  RefusalList list;
  list.request_id = 5;
  list.driver = Id16{0xD1};
  list.total = 40;
  list.first = 9;
  list.count = 1;
  list.entries[0] = {9, 7, 1000, 0x0A02, 0xC0000022, 1, 2, 3, 5, 4, 6, 15};
  bytes = encode(list);
  ASSERT_EQ(bytes.size(), 2112u);
  EXPECT_EQ(base::load_le<std::uint16_t>(&bytes[6]), 64u);
  EXPECT_EQ(base::load_le<std::uint32_t>(&bytes[52]), 64u);
  EXPECT_EQ(base::load_le<std::uint32_t>(&bytes[56]), 32u);
  EXPECT_EQ(base::load_le<std::uint64_t>(&bytes[64 + 16]), 1000u);
  EXPECT_EQ(base::load_le<std::uint32_t>(&bytes[64 + 28]), 0xC0000022u);
  EXPECT_EQ(base::load_le<std::uint32_t>(&bytes[64 + 56]), 15u);
  const auto refusals = read_refusal_list_layout(bytes);
  ASSERT_TRUE(refusals.has_value());
  EXPECT_TRUE(refusals->header && refusals->sizes && refusals->header_clear);
  EXPECT_EQ(refusals->list.entries[0], list.entries[0]);
  bytes[64 + 61] = 1;
  EXPECT_FALSE(read_refusal_list_layout(bytes)->entry_tails_clear[0]);

  // The installation-policy header and the unload status.
  const InstallationPolicyHeader policy{8, Id16{1}, 4096, Bytes32{9}};
  bytes = encode(policy);
  EXPECT_EQ(base::load_le<std::uint32_t>(&bytes[16]), 8u);
  EXPECT_EQ(base::load_le<std::uint64_t>(&bytes[72]), 4096u);
  EXPECT_EQ(bytes[80], 9);
  const auto policy_read = read_installation_policy_layout(bytes);
  ASSERT_TRUE(policy_read.has_value());
  EXPECT_TRUE(policy_read->header && policy_read->action && policy_read->leading_clear &&
              policy_read->trailing_clear);
  EXPECT_EQ(policy_read->record, policy);
  UnloadStatus status{3, 1, 2, 3, 4, 5, 1, 0, 0x000FE001, Id16{0xD1}};
  bytes = encode(status);
  EXPECT_EQ(base::load_le<std::uint32_t>(&bytes[32]), 5u);
  EXPECT_EQ(base::load_le<std::uint32_t>(&bytes[44]), 0x000FE001u);
  EXPECT_EQ(bytes[48], 0xD1);
  const auto status_read = decode_unload_status(bytes);
  ASSERT_TRUE(status_read.ok());
  EXPECT_EQ(*status_read, status);
}

}  // namespace
}  // namespace quorvan::driver
