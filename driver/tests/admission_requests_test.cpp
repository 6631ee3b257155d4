#include "admission_requests.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/little_endian.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::driver::admission {
namespace {

// The one-account descriptor S-1-5-21-11-22-33-<rid>.
Bytes descriptor(std::uint32_t rid = 1001) {
  Bytes d(64, 0);
  auto u16 = [&](std::size_t at, std::uint16_t v) { base::store_le<std::uint16_t>(&d[at], v); };
  auto u32 = [&](std::size_t at, std::uint32_t v) { base::store_le<std::uint32_t>(&d[at], v); };
  d[0] = 1;
  u16(2, 0x8004);
  u32(16, 20);
  d[20] = 2;
  u16(22, 44);
  u16(24, 1);
  u16(30, 36);
  u32(32, 1);
  d[36] = 1;
  d[37] = 5;
  d[43] = 5;
  u32(44, 21);
  u32(48, 11);
  u32(52, 22);
  u32(56, 33);
  u32(60, rid);
  return d;
}

const Bytes kApp = {'\\', 0, 'g', 0, 'a', 0, 'm', 0, 'e', 0};

// A select request for `app` and `sd` with digests of what it carries.
Bytes select_request(const Bytes& app = kApp, const Bytes& sd = descriptor()) {
  Bytes r(kAdmissionHeaderBytes, 0);
  std::memcpy(r.data(), "GAI1", 4);
  base::store_le<std::uint16_t>(&r[4], 1);
  base::store_le<std::uint64_t>(&r[8], 5);
  base::store_le<std::uint32_t>(&r[16], kSelect);
  base::store_le<std::uint64_t>(&r[40], 3);    // floor
  base::store_le<std::uint64_t>(&r[48], 12);   // catalogue
  std::fill(r.begin() + 56, r.begin() + 72, 1);
  std::fill(r.begin() + 72, r.begin() + 104, 2);
  std::fill(r.begin() + 104, r.begin() + 120, 3);
  const auto app_digest = platform::sha256(app);
  const auto sd_digest = platform::sha256(sd);
  std::copy(app_digest.begin(), app_digest.end(), r.begin() + 120);
  std::copy(sd_digest.begin(), sd_digest.end(), r.begin() + 152);
  base::store_le<std::uint32_t>(&r[184], static_cast<std::uint32_t>(app.size()));
  base::store_le<std::uint32_t>(&r[188], static_cast<std::uint32_t>(sd.size()));
  r.insert(r.end(), app.begin(), app.end());
  r.insert(r.end(), sd.begin(), sd.end());
  base::store_le<std::uint16_t>(&r[6], static_cast<std::uint16_t>(r.size()));
  return r;
}

TEST(AdmissionRequests, TheHeaderNamesTheBinding) {
  Bytes header = select_request();
  header.resize(kAdmissionHeaderBytes);
  base::store_le<std::uint16_t>(&header[6], kAdmissionHeaderBytes);
  base::store_le<std::uint64_t>(&header[32], 40);
  auto binding = request_binding(header);
  ASSERT_TRUE(binding) << binding.error().message;
  EXPECT_EQ(binding.value().selection, 40u);
  EXPECT_EQ(binding.value().floor, 3u);
  EXPECT_EQ(binding.value().catalogue, 12u);
  EXPECT_EQ(binding.value().installation[15], 1);
  EXPECT_EQ(binding.value().account[0], 3);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    const char* refusal;
  };
  const Case cases[] = {
      {"short", [](Bytes& b) { b.resize(191); }, "GAI1 length"},
      {"version 2", [](Bytes& b) { b[4] = 2; }, "GAI1 header"},
      {"length word", [](Bytes& b) { b[6] = 1; }, "GAI1 total length"},
      {"request id 0", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 16, 0); },
       "GAI1 request id"},
      {"installation 0", [](Bytes& b) { std::fill(b.begin() + 56, b.begin() + 72, 0); },
       "GAI1 identity"},
      {"descriptor digest 0", [](Bytes& b) { std::fill(b.begin() + 152, b.begin() + 184, 0); },
       "GAI1 identity"},
      {"floor 0", [](Bytes& b) { std::fill(b.begin() + 40, b.begin() + 48, 0); }, "GAI1 floor"},
  };
  for (const Case& c : cases) {
    Bytes b = header;
    c.edit(b);
    auto refused = request_binding(b);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.refusal) << c.name;
  }
}

TEST(AdmissionRequests, SelectPoliciesCarryTheirBlobAndOneAccountsDescriptor) {
  ASSERT_TRUE(request_policy(select_request())) << request_policy(select_request()).error().message;

  Bytes wrong_length = select_request();
  base::store_le<std::uint16_t>(&wrong_length[6], 300);
  Bytes odd_app = select_request(Bytes{'a', 0, 'b'});
  Bytes long_sd = descriptor();
  long_sd.resize(68, 0);
  Bytes group_sd = descriptor();
  base::store_le<std::uint32_t>(&group_sd[44], 32);  // S-1-5-32-…: a built-in group
  Bytes other_digest = select_request();
  other_digest[130] ^= 1;
  Bytes trailing = select_request();
  trailing.push_back(0);
  base::store_le<std::uint16_t>(&trailing[6], static_cast<std::uint16_t>(trailing.size()));

  struct Case {
    const char* name;
    Bytes request;
    const char* refusal;
  };
  const Case cases[] = {
      {"length word disagrees", wrong_length, "GAI1 total length"},
      {"odd application length", odd_app, "GAI1 application length"},
      {"68-byte descriptor", select_request(kApp, long_sd), "GAI1 descriptor"},
      {"rid 999", select_request(kApp, descriptor(999)), "GAI1 descriptor"},
      {"group descriptor", select_request(kApp, group_sd), "GAI1 descriptor"},
      {"application digest", other_digest, "GAI1 application digest"},
      {"bytes beyond the policy", trailing, "GAI1 length"},
      {"no application", select_request(Bytes{}), "GAI1 application length"},
  };
  for (const Case& c : cases) {
    auto refused = request_policy(c.request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.refusal) << c.name;
  }
}

TEST(AdmissionRequests, OnlyTheCanonicalDescriptorPasses) {
  EXPECT_TRUE(individual_sd(descriptor(1000)));
  EXPECT_FALSE(individual_sd(descriptor(999)));
  for (std::size_t at : {0u, 2u, 4u, 16u, 20u, 22u, 24u, 28u, 30u, 32u, 36u, 37u, 38u, 43u, 44u}) {
    Bytes d = descriptor();
    d[at] ^= 0x40;
    EXPECT_FALSE(individual_sd(d)) << "byte " << at;
  }
  Bytes zero_sub = descriptor();
  std::fill(zero_sub.begin() + 52, zero_sub.begin() + 56, 0);
  EXPECT_FALSE(individual_sd(zero_sub));
}

}  // namespace
}  // namespace quorvan::driver::admission
