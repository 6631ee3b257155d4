#include <gtest/gtest.h>

#include <functional>

#include "platform/security/crypto.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

Digest32 filled(std::uint8_t value) {
  Digest32 d;
  d.fill(value);
  return d;
}

InstallRelease good_release(std::uint32_t schema) {
  const char* names[] = {"QuorvanGen2RouteService.exe",
                         "QuorvanRecovery.exe",
                         "QuorvanWfpV1Gen2.sys",
                         "QuorvanWfpV1Gen2.inf",
                         "QuorvanWfpV1Gen2.cat",
                         "gen2-service-ca.pem",
                         "gen2-permit.pub",
                         "approved-configuration.json",
                         "gen2-boundary.json",
                         "Quorvan.exe",
                         "QuorvanClient.exe",
                         "QuorvanUpdate.exe",
                         "QuorvanUninstall.exe"};
  const bool signed_member[] = {true,  true,  false, false, true, false, false,
                                false, false, true,  true,  true, true};
  InstallRelease release;
  release.schema = schema;
  release.client_version = "1.4.0-beta.2+7";
  for (std::size_t i = 0; i < (schema == 3 ? 13u : 12u); ++i) {
    Member m{names[i], 100, filled(static_cast<std::uint8_t>(i + 1)), std::nullopt};
    if (signed_member[i]) m.signer = filled(0xAA);
    release.members.push_back(m);
  }
  return release;
}

TEST(InstallReleaseRecord, MemberListsAreCheckedInOrder) {
  ASSERT_TRUE(check_install_release_members(good_release(2)).ok());
  ASSERT_TRUE(check_install_release_members(good_release(3)).ok());
  struct Case {
    const char* what;
    std::uint32_t schema;
    std::function<void(InstallRelease&)> edit;
  };
  const Case cases[] = {
      {"schema 4", 2, [](InstallRelease& r) { r.schema = 4; }},
      {"schema 2 with thirteen", 3, [](InstallRelease& r) { r.schema = 2; }},
      {"schema 3 with twelve", 2, [](InstallRelease& r) { r.schema = 3; }},
      {"two names swapped", 2,
       [](InstallRelease& r) { std::swap(r.members[0].name, r.members[1].name); }},
      {"a name in other case", 2,
       [](InstallRelease& r) { r.members[5].name = "Gen2-service-ca.pem"; }},
      {"zero bytes", 2, [](InstallRelease& r) { r.members[3].bytes = 0; }},
      {"a small member too large", 2, [](InstallRelease& r) { r.members[6].bytes = 262'145; }},
      {"a zero digest", 2, [](InstallRelease& r) { r.members[7].sha256 = Digest32{}; }},
      {"a signed member unsigned", 2, [](InstallRelease& r) { r.members[4].signer.reset(); }},
      {"a zero signer", 2, [](InstallRelease& r) { r.members[0].signer = Digest32{}; }},
      {"an unsigned member signed", 2, [](InstallRelease& r) { r.members[2].signer = filled(1); }},
      {"a two-part version", 2, [](InstallRelease& r) { r.client_version = "1.4"; }},
      {"a leading zero", 2, [](InstallRelease& r) { r.client_version = "01.4.0"; }},
  };
  for (const auto& c : cases) {
    InstallRelease release = good_release(c.schema);
    c.edit(release);
    auto checked = check_install_release_members(release);
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error(), MigrationError::Evidence) << c.what;
  }
  InstallRelease large = good_release(2);
  large.members[7].bytes = 8'388'608;
  EXPECT_TRUE(check_install_release_members(large).ok());
}

TEST(InstallReleaseRecord, TheFileIsReadOnlyAfterItsDigestMatched) {
  const std::string text = base::json::write_json(good_release(2));
  const Digest32 digest = platform::sha256(text);
  auto read = read_install_release(text, digest);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), good_release(2));

  std::string changed = text;
  changed[changed.size() - 2] = ' ';
  auto tampered = read_install_release(changed, digest);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error(), MigrationError::Untrusted);
  auto zero = read_install_release(text, Digest32{});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), MigrationError::Untrusted);
  const std::string broken = text + "x";
  auto unread = read_install_release(broken, platform::sha256(broken));
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error(), MigrationError::Evidence);
}

TEST(InstallReleaseRecord, SizeBoundsComeBeforeReading) {
  const std::string observation = R"({"schema":1,"sample":[1],"policy":[]})";
  ASSERT_TRUE(read_observation(observation).ok());
  const std::string padded = observation + std::string(4097 - observation.size(), ' ');
  auto large = read_observation(padded);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error(), MigrationError::Evidence);
  EXPECT_TRUE(read_observation(padded.substr(0, 4096)).ok());

  const std::string transaction =
      R"({"schema":1,"backup_id":"b","phase":"prepared","baseline_sha256":"h","old_version":"1.0.0","version":"1.0.1","old":{},"next":{}})";
  ASSERT_TRUE(read_client_transaction(transaction).ok());
  EXPECT_FALSE(
      read_client_transaction(transaction + std::string(16'385 - transaction.size(), ' ')).ok());
  EXPECT_TRUE(
      read_client_transaction(transaction + std::string(16'384 - transaction.size(), ' ')).ok());
  auto reservation = read_reservation_record("{}");
  ASSERT_FALSE(reservation.ok());
  EXPECT_EQ(reservation.error(), MigrationError::Evidence);
  auto wire = parse_credential_wire_reply(R"({"schema":1})");
  ASSERT_FALSE(wire.ok());
  EXPECT_EQ(wire.error().variant(), Variant::Authorization);
}

TEST(InstallReleaseRecord, ACredentialReplyIsOneWireRecordOrAuthorization) {
  const std::string wire =
      R"({"schema":1,"account":"acct_x","installation_public_key":"p",)"
      R"("installation_private_key":"q","bearer":"b","connect_assertion":"c"})";
  // The record's texts refer into the body, which must outlive them.
  const std::string padded = wire + " \r\n\t\n";
  auto read = parse_credential_wire_reply(padded);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->connect_assertion.text, "c");
  const std::string refused[] = {
      "",
      "[" + wire + "]",
      wire + wire,
      wire + " {}",
      wire.substr(0, wire.find(R"(,"connect_assertion")")) + "}",
      wire.substr(0, wire.size() - 1) + R"(,"bearer":"b"})",
      wire.substr(0, wire.size() - 1) + R"(,"extra":1})",
  };
  for (const auto& body : refused) {
    auto reply = parse_credential_wire_reply(body);
    ASSERT_FALSE(reply.ok()) << body;
    EXPECT_EQ(reply.error(), MigrationError::plain(Variant::Authorization)) << body;
  }
}

TEST(InstallReleaseRecord, ReservationsReadBackAsWritten) {
  ReservationRecord record{1,
                           filled(3),
                           Id16{},
                           Id16{},
                           DirectoryId{7, Id16{}},
                           DirectoryId{8, Id16{}},
                           Bytes{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}};
  record.transaction[0] = 9;
  const std::string text = write_record(record);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind("{\"schema\":1,\"candidate\":[3,", 0), 0u);
  auto back = read_reservation_record(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), record);
}

}  // namespace
}  // namespace quorvan::migration
