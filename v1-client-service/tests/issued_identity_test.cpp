#include "v1_client_service/issued_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvan::v1_client_service {
namespace {

Issued good_issued() {
  Issued issued;
  issued.schema = 1;
  issued.binding.account = "acct_" + std::string(32, 'a');
  issued.binding.device = std::string(64, '0').replace(0, 1, "f");
  issued.binding.registered_device = "123e4567-e89b-12d3-a456-426614174000";
  issued.binding.installation[15] = 7;
  issued.binding.generation = 3;
  issued.leaf_sha256[0] = 1;
  issued.ca_sha256[31] = 2;
  issued.not_before = 1000;
  issued.expires_at = 2000;
  issued.certificate_pem = "-----BEGIN CERTIFICATE-----";
  return issued;
}

TEST(IssuedIdentity, AttachRefusesBadRecordsWithTheirTexts) {
  const std::string binding = "enrollment binding";
  const std::string invalid = "selected issued identity expired/invalid";
  struct Case {
    const char* name;
    std::function<void(Issued&)> change;
    std::string message;  // empty: attached
  };
  const Case cases[] = {
      {"good", [](Issued&) {}, ""},
      {"account upper hex", [](Issued& i) { i.binding.account = "acct_" + std::string(32, 'A'); },
       binding},
      {"account short", [](Issued& i) { i.binding.account = "acct_" + std::string(31, 'a'); },
       binding},
      {"account prefix", [](Issued& i) { i.binding.account = "acc_" + std::string(33, 'a'); },
       binding},
      {"device short", [](Issued& i) { i.binding.device.pop_back(); }, binding},
      {"device upper", [](Issued& i) { i.binding.device[0] = 'F'; }, binding},
      {"nil registered device",
       [](Issued& i) { i.binding.registered_device = "00000000-0000-0000-0000-000000000000"; },
       binding},
      {"upper registered device",
       [](Issued& i) { i.binding.registered_device = "123E4567-E89B-12D3-A456-426614174000"; },
       binding},
      {"registered device without dashes",
       [](Issued& i) { i.binding.registered_device = std::string(36, 'a'); }, binding},
      {"zero installation", [](Issued& i) { i.binding.installation = {}; }, binding},
      {"zero generation", [](Issued& i) { i.binding.generation = 0; }, binding},
      {"schema 2", [](Issued& i) { i.schema = 2; }, invalid},
      {"zero ca digest", [](Issued& i) { i.ca_sha256 = {}; }, invalid},
      {"zero leaf digest", [](Issued& i) { i.leaf_sha256 = {}; }, invalid},
      {"binding judged first",
       [](Issued& i) {
         i.schema = 2;
         i.binding.generation = 0;
       },
       binding},
  };
  for (const Case& c : cases) {
    Issued issued = good_issued();
    c.change(issued);
    auto attached = attach_issued_identity(ServiceInputs{}, issued);
    if (c.message.empty()) {
      ASSERT_TRUE(attached.ok()) << c.name << ": " << attached.error().message;
      ASSERT_TRUE(attached->issued_identity.has_value());
      EXPECT_EQ((*attached->issued_identity)->binding.generation, issued.binding.generation);
    } else {
      ASSERT_FALSE(attached.ok()) << c.name;
      EXPECT_EQ(attached.error().message, c.message) << c.name;
    }
  }
}

TEST(IssuedIdentity, AttachingTwiceKeepsOnlyTheSecond) {
  Issued first = good_issued();
  Issued second = good_issued();
  second.binding.generation = 9;
  auto once = attach_issued_identity(ServiceInputs{}, first);
  ASSERT_TRUE(once.ok());
  std::weak_ptr<const Issued> first_ref = *once->issued_identity;
  auto twice = attach_issued_identity(std::move(once).value(), second);
  ASSERT_TRUE(twice.ok());
  EXPECT_TRUE(first_ref.expired());
  EXPECT_EQ((*twice->issued_identity)->binding.generation, 9u);
  // The attached record owns its texts.
  second.certificate_pem = "changed";
  EXPECT_EQ((*twice->issued_identity)->certificate_pem, "-----BEGIN CERTIFICATE-----");
}

TEST(IssuedIdentity, SelectionChecksBindingClockAndWindow) {
  const Issued issued = good_issued();  // valid from 1 000 000 ms to 2 000 000 ms
  const std::string mismatch = "selected certificate/account/device/generation mismatch or expiry";
  struct Case {
    const char* name;
    std::function<void(InstallationBinding&)> change;
    std::optional<std::int64_t> now_ms;
    std::string message;  // empty: valid; a prefix otherwise
    std::int64_t remaining_ms = 0;
  };
  const Case cases[] = {
      {"inside", [](InstallationBinding&) {}, 1500000, "", 500000},
      {"early within tolerance", [](InstallationBinding&) {}, 970000, "", 1030000},
      {"too early", [](InstallationBinding&) {}, 969999,
       "selected issued identity expired/invalid ("},
      {"late within tolerance", [](InstallationBinding&) {}, 2029999, "", 0},
      {"expired", [](InstallationBinding&) {}, 2030000,
       "selected issued identity expired/invalid ("},
      {"no clock", [](InstallationBinding&) {}, std::nullopt, "control-plane time unavailable"},
      {"other account", [](InstallationBinding& b) { b.account.back() = 'b'; }, 1500000, mismatch},
      {"other device", [](InstallationBinding& b) { b.device.back() = '1'; }, 1500000, mismatch},
      {"other generation", [](InstallationBinding& b) { b.generation = 4; }, 1500000, mismatch},
  };
  for (const Case& c : cases) {
    InstallationBinding binding = issued.binding;
    c.change(binding);
    auto result = check_issued_identity_selection(issued, binding, c.now_ms);
    if (c.message.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->count(), c.remaining_ms) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message.rfind(c.message, 0), 0u)
          << c.name << ": " << result.error().message;
    }
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
