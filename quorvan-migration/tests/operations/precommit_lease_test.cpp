#include "quorvan_migration/operations/precommit_lease.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::migration {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

template <std::size_t N>
std::string decimal_array(const std::array<std::uint8_t, N>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

LeaseData lease() {
  LeaseData l;
  l.installation = counting<16>(1);
  l.binding.transaction = counting<16>(20);
  l.binding.sequence = 9;
  l.binding.boot = counting<16>(40);
  l.binding.candidate = counting<32>(60);
  l.anchor = counting<32>(100);
  l.nonce = counting<16>(0xA0);
  l.parent_pid = 4242;
  l.parent_created = 133'000'000'000'000'000;
  return l;
}

TEST(PrecommitLease, TheEncodingIsCompactInTheRecordsKeyOrderAndReadsBack) {
  const LeaseData l = lease();
  auto encoded = encode_lease_data(l);
  ASSERT_TRUE(encoded.ok());
  const std::string expected =
      R"({"schema":1,"installation":)" + decimal_array(l.installation) +
      R"(,"binding":{"transaction":)" + decimal_array(l.binding.transaction) +
      R"(,"sequence":9,"boot":)" + decimal_array(l.binding.boot) +
      R"(,"candidate":)" + decimal_array(l.binding.candidate) + R"(},"anchor":)" +
      decimal_array(l.anchor) + R"(,"nonce":)" + decimal_array(l.nonce) +
      R"(,"parent_pid":4242,"parent_created":133000000000000000})";
  EXPECT_EQ(*encoded, expected);
  auto back = parse_lease_data(*encoded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, l);

  for (const std::string& bad :
       {expected.substr(0, expected.size() - 1) + R"(,"extra":1})",
        expected.substr(0, expected.size() - 1), std::string("[]")}) {
    auto refused = parse_lease_data(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), MigrationError::Evidence);
  }
}

TEST(PrecommitLease, NamesAndArgumentsCarryTheSameNonceDigits) {
  const LeaseData l = lease();
  const std::string digits = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  EXPECT_EQ(nonce_text(l.nonce), digits);
  EXPECT_EQ(precommit_pipe_name(l.nonce), "\\\\.\\pipe\\Quorvan.Gen2.Precommit." + digits);
  const std::string file = precommit_lease_file_name(l.nonce);
  EXPECT_EQ(file, "public-precommit-" + digits + ".lease");
  EXPECT_EQ(file.size(), 55u);
  auto arguments = precommit_service_arguments(l);
  EXPECT_EQ(arguments[0], "--public-precommit");
  EXPECT_EQ(arguments[1], digits);
  EXPECT_EQ(arguments[2], "4242");
}

}  // namespace
}  // namespace quorvan::migration

namespace quorvan::migration {
namespace {

TEST(PrecommitLeaseNames, TokenTextAndLeaseNameByTheirExactForm) {
  const std::string digits = "00112233445566778899aabbccddeeff";
  auto token = parse_hex128(digits);
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)[0], 0x00);
  EXPECT_EQ((*token)[1], 0x11);
  EXPECT_EQ((*token)[15], 0xff);
  for (const std::string& bad : {std::string(32, '0'), digits.substr(1), digits + "0",
                                 std::string("00112233445566778899AABBCCDDEEFF")}) {
    EXPECT_FALSE(parse_hex128(bad)) << bad;
  }
  EXPECT_TRUE(is_precommit_lease_name("public-precommit-" + digits + ".lease"));
  for (const std::string& bad :
       {"public-precommit-" + std::string(32, '0') + ".lease",
        "public-precommit-" + digits.substr(1) + ".lease", "Public-precommit-" + digits + ".lease",
        "public-precommit-" + digits + ".Lease", std::string("public-precommit-.lease")}) {
    EXPECT_FALSE(is_precommit_lease_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvan::migration
