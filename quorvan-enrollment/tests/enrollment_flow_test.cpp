/*
 * Checks three input rules of enrollment: which text names an installation key, which text is a
 * device identifier, and when an issued enrollment still counts as fresh. The two text rules
 * accept a single spelling per value, so their tables hold near misses of a good text. Freshness
 * needs two separate limits to hold, and the last test breaks one at a time.
 */
#include "quorvan_enrollment/enrollment/enrollment_flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

TEST(InstallationKeyId, OnlyTheCanonicalFormOf32NonZeroBytes) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  const std::string text = base::base64_encode(key);
  auto id = installation_key_id(text);
  ASSERT_TRUE(id.ok());
  // The hash covers the base64 text, not the decoded bytes, so a second spelling of one key would
  // give a second id. Accepting only the canonical spelling keeps one id per key.
  EXPECT_EQ(*id, base::hex_encode(platform::sha256_with_domain(kInstallationKeyDomain, text)));
  EXPECT_EQ(id->size(), 64u);

  std::string non_zero_trailing_bits = text;
  // 32 bytes take 43 base64 digits and one '='. The digit at index 42 holds 4 key bits and 2 spare
  // bits that must be zero; the last byte, 0x20, makes it 'A', and 'B' sets a spare bit without
  // changing the key bits.
  non_zero_trailing_bits[42] = static_cast<char>(non_zero_trailing_bits[42] + 1);
  const std::vector<std::string> refused = {
      base::base64_encode(std::vector<std::uint8_t>(32, 0)),  // all zero
      base::base64_encode(std::vector<std::uint8_t>(31, 1)),  // 31 bytes
      base::base64_encode(std::vector<std::uint8_t>(33, 1)),  // 33 bytes
      text.substr(0, text.size() - 1),                          // padding missing
      non_zero_trailing_bits,                                   // decodes, not canonical
      "",
  };
  for (const auto& bad : refused) {
    auto r = installation_key_id(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), MigrationError::Binding);
  }
}

TEST(DeviceUuid, LowerCaseCanonicalAndNotNil) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"01234567-89AB-cdef-0123-456789abcdef", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"00000000-0000-0000-0000-000000000001", true},
      {"0123456789ab-cdef-0123-456789abcdef--", false},
      {"01234567-89ab-cdef-0123-456789abcde", false},
      {"{01234567-89ab-cdef-0123-456789abcde}", false},
      {"01234567_89ab-cdef-0123-456789abcdef", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_canonical_device_uuid(text), expected) << text;
  }
}

TEST(IssuedEnrollment, FreshOnlyBeforeTheDeadlineAndTheExpiry) {
  const auto now = *unix_now_seconds();
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  IssuedEnrollment e;
  e.deadline = later;
  e.issued.expires_at = now + 60;
  EXPECT_TRUE(issued_enrollment_is_fresh(e));
  // The limit is exclusive: an expiry equal to the current second is already too late.
  e.issued.expires_at = now;
  EXPECT_FALSE(issued_enrollment_is_fresh(e));
  e.issued.expires_at = now + 60;
  // The expiry is put back to a good value first, so the refusal can come only from the deadline.
  e.deadline = std::chrono::steady_clock::now();
  EXPECT_FALSE(issued_enrollment_is_fresh(e));
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
