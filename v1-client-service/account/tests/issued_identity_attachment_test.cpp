/*
 * Drives attach_issued_identity with one sound record and a table of edits to it, then attaches a
 * second record over a first. A refusal must carry one of two texts: the binding text for a fault
 * in the nested binding, the expired/invalid text for a fault in the record's own fields. An
 * accepted record must come back in the returned inputs as a shared copy that later changes to the
 * caller's record cannot reach.
 */
#include "v1_client_service/issued_identity_attachment.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvan::v1_client_service {
namespace {

using api_types::Issued;

// The nonzero bytes sit at either end of their arrays (index 0, 15 or 31), so a zero check that
// looked at the first byte alone would wrongly refuse this record.
Issued good_issued() {
  Issued issued;
  issued.schema = 1;
  issued.binding.account = "acct_" + std::string(32, 'a');
  issued.binding.device = std::string(64, '0').replace(0, 1, "f");
  issued.binding.registered_device = "123e4567-e89b-12d3-a456-426614174000";
  issued.binding.installation[15] = 7;
  issued.binding.generation = 3;
  issued.request[0] = 4;
  issued.leaf_sha256[0] = 1;
  issued.ca_sha256[31] = 2;
  // Read as Unix seconds this window is long past, yet the good case expects success: attaching is
  // not expected to compare the window with the present time.
  issued.not_before = 1000;
  issued.expires_at = 2000;
  issued.certificate_pem = "-----BEGIN CERTIFICATE-----";
  return issued;
}

TEST(IssuedIdentityAttachment, AttachRefusesBadRecordsWithTheirTexts) {
  const std::string binding = "enrollment binding";
  const std::string invalid = "selected issued identity expired/invalid";
  struct Case {
    const char* name;
    std::function<void(Issued&)> change;
    std::string message;  // empty: attached
  };
  // Some broken texts keep the right length on purpose. "acc_" plus 33 letters is 37 characters,
  // just like "acct_" plus 32, so the prefix itself must be compared.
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
      {"zero request", [](Issued& i) { i.request = {}; }, invalid},
      {"binding judged first",
       [](Issued& i) {
         // Schema 2 alone gives the other text, so with both faults present the expected message
         // fixes the order of the checks.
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

TEST(IssuedIdentityAttachment, AttachingTwiceKeepsOnlyTheSecond) {
  Issued first = good_issued();
  Issued second = good_issued();
  second.binding.generation = 9;
  auto once = attach_issued_identity(ServiceInputs{}, first);
  ASSERT_TRUE(once.ok());
  // A weak reference watches the first record without owning it; a shared pointer here would keep
  // it alive and defeat the expiry check.
  std::weak_ptr<const Issued> first_ref = *once->issued_identity;
  // The move matters: copying the inputs would leave `once` as an owner of the first record.
  auto twice = attach_issued_identity(std::move(once).value(), second);
  ASSERT_TRUE(twice.ok());
  EXPECT_TRUE(first_ref.expired());
  EXPECT_EQ((*twice->issued_identity)->binding.generation, 9u);
  // The attached record owns its texts.
  second.certificate_pem = "changed";
  EXPECT_EQ((*twice->issued_identity)->certificate_pem, "-----BEGIN CERTIFICATE-----");
}

}  // namespace
}  // namespace quorvan::v1_client_service
