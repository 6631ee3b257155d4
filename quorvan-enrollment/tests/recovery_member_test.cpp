// The installed recovery program proved against the release record the caller vouches for, and
// re-checked while it is held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/security/crypto.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "testing/machine/recovery_root.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

using testing::digest_array;
using testing::RecoveryRoot;
// Sets up a recovery root with a signed program and its release record, and checks when
// open_verified_recovery_member accepts the program and when a member already held no longer
// passes its recheck. write_record puts the current fields on disk and returns the digest to
// expect, so a case changes the fields first, then writes, then opens; that way an altered record
// still matches its digest and the check under test gets to decide. The last two cases test the
// refusal code and the digest reader without a root.
const std::string& kProgram = testing::kRecoveryProgramBytes;

void put(const fs::path& path, const std::string& bytes) { testing::put_file(path, bytes); }

// The folder's descriptor replaced by one that lets users write in it.
void open_to_users(const fs::path& folder) {
  // The administrators stay the owner, and they and the system keep full access, so it is the last
  // entry, the one for users, that must get the folder refused.
  auto users = platform::object_security_from_sddl(
      "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120116;;;BU)", 1);
  ASSERT_TRUE(users.ok());
  auto handle = platform::open_object_no_follow(folder, 0x20000 | 0x40000 | 0x80000, 7);
  ASSERT_TRUE(handle.ok());
  ASSERT_EQ(platform::set_file_security(*handle, *users), 0u);
}

TEST(VerifiedRecoveryMember, ProvesTheProgramAndHoldsItForRechecks) {
  RecoveryRoot root;
  const Digest32 expected = root.write_record();
  FailureCodeCell cell;
  auto member = open_verified_recovery_member(expected, cell);
  ASSERT_TRUE(member.ok()) << member.error().debug();
  // A success leaves the cell empty; it is filled only when the signature is what gets refused.
  EXPECT_FALSE(cell.present);
  EXPECT_EQ(member->program_bytes, kProgram.size());
  EXPECT_EQ(member->program_sha256, platform::sha256(kProgram));
  EXPECT_TRUE(recheck_verified_recovery_member(*member).ok());

  // The same size, other content, in the same file: the recheck notices without a signature.
  put(root.program(), std::string(kProgram.size(), 'x'));
  auto changed = recheck_verified_recovery_member(*member);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().variant(), Variant::Binding);
}

TEST(VerifiedRecoveryMember, TheRecheckNoticesAReplacedProgramOrRecord) {
  RecoveryRoot root;
  const Digest32 expected = root.write_record();
  FailureCodeCell cell;
  auto member = open_verified_recovery_member(expected, cell);
  ASSERT_TRUE(member.ok()) << member.error().debug();
  // Another file of the same bytes under the program's name.
  fs::remove(root.program());
  put(root.program(), kProgram);
  auto replaced = recheck_verified_recovery_member(*member);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().variant(), Variant::Binding);

  // A fresh root, because the program in the first one has been replaced and would fail the
  // recheck whatever the record says.
  RecoveryRoot again;
  auto held = open_verified_recovery_member(again.write_record(), cell);
  ASSERT_TRUE(held.ok()) << held.error().debug();
  // Rewriting the record with another schema changes its bytes. The new digest is dropped on
  // purpose: the member was opened for the old one, and the recheck must still hold to that.
  again.fields.schema = "3";
  (void)again.write_record();
  auto rewritten = recheck_verified_recovery_member(*held);
  ASSERT_FALSE(rewritten.ok());
  EXPECT_EQ(rewritten.error().variant(), Variant::Binding);
}

TEST(VerifiedRecoveryMember, Refusals) {
  struct Case {
    const char* name;
    // Applied before the record is written, so changes to the fields end up in the record and in
    // its digest.
    std::function<void(RecoveryRoot&)> change;
    Variant expected;
    std::optional<std::uint32_t> code;  // the failure-code cell, when the signature is refused
    // This flag and the next alter only the digest handed to the call; the record on disk stays as
    // it was written.
    bool zero_digest = false;
    bool other_digest = false;
  };
  // The variant tells which kind of check failed. Binding stands for a digest or a member name
  // that does not match, Evidence for a record of the wrong shape or a program of another size,
  // Untrusted for the signer, the folders, the program's content or its signature. The number of
  // members must fit the schema: 12 are refused under schema 3 and 13 under schema 2.
  const Case cases[] = {
      {"all-zero expected digest", [](RecoveryRoot&) {}, Variant::Binding, {}, true},
      {"record of another digest", [](RecoveryRoot&) {}, Variant::Binding, {}, false, true},
      {"not JSON", [](RecoveryRoot& r) { r.fields.schema = "}"; }, Variant::Evidence, {}},
      {"schema 4", [](RecoveryRoot& r) { r.fields.schema = "4"; }, Variant::Evidence, {}},
      {"schema 2.0", [](RecoveryRoot& r) { r.fields.schema = "2.0"; }, Variant::Evidence, {}},
      {"schema 3 with 12 members", [](RecoveryRoot& r) { r.fields.schema = "3"; },
       Variant::Evidence, {}},
      {"schema 2 with 13 members",
       [](RecoveryRoot& r) { r.fields.names.push_back("QuorvanUninstall.exe"); },
       Variant::Evidence, {}},
      {"member 1 named otherwise", [](RecoveryRoot& r) { r.fields.names[1] = "Recovery.exe"; },
       Variant::Binding, {}},
      {"members out of order", [](RecoveryRoot& r) { std::swap(r.fields.names[2], r.fields.names[3]); },
       Variant::Binding, {}},
      {"bytes 0", [](RecoveryRoot& r) { r.fields.bytes = "0"; }, Variant::Evidence, {}},
      {"bytes above the limit", [](RecoveryRoot& r) { r.fields.bytes = "268435457"; },
       Variant::Evidence, {}},
      {"bytes as text", [](RecoveryRoot& r) { r.fields.bytes = "\"23\""; }, Variant::Evidence, {}},
      {"sha256 of 31 integers",
       [](RecoveryRoot& r) { r.fields.sha256 = digest_array(platform::sha256(kProgram), 31); },
       Variant::Evidence, {}},
      {"signer of 31 integers", [](RecoveryRoot& r) { r.fields.signer = digest_array(r.leaf, 31); },
       Variant::Untrusted, {}},
      {"all-zero signer", [](RecoveryRoot& r) { r.fields.signer = digest_array(Digest32{}); },
       Variant::Untrusted, {}},
      {"program of another size", [](RecoveryRoot& r) { r.fields.bytes = "24"; },
       Variant::Evidence, {}},
      {"program content changed",
       [](RecoveryRoot& r) {
         // The other content has the recorded length, so the size cannot give it away, and the
         // signature put beside it was made for the original bytes.
         r.put_program(std::string(kProgram.size(), 'x'), r.publisher.sign_detached_timestamped(kProgram));
       },
       Variant::Untrusted, {}},
      {"signer not the record's",
       [](RecoveryRoot& r) {
         // One flipped bit keeps the signer at 32 well-formed bytes, so it is refused for not
         // matching and not for its shape, and the cell receives a code.
         Digest32 other = r.leaf;
         other[0] ^= 1;
         r.fields.signer = digest_array(other);
       },
       Variant::Untrusted, 0xE0F3u},
      {"Gen2 others may write", [](RecoveryRoot& r) { open_to_users(r.gen2); },
       Variant::Untrusted, {}},
      {"Boundary others may write", [](RecoveryRoot& r) { open_to_users(r.gen2 / "Boundary"); },
       Variant::Untrusted, {}},
      {"signature without a timestamp",
       [](RecoveryRoot& r) { r.put_program(kProgram, r.publisher.sign_detached(kProgram)); },
       Variant::Untrusted, 0xE0F2u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRoot root;
    c.change(root);
    Digest32 expected = root.write_record();
    if (c.zero_digest) expected = Digest32{};
    // Flipping one bit of the last byte shows that the digest is compared to its end.
    if (c.other_digest) expected[31] ^= 1;
    FailureCodeCell cell;
    auto member = open_verified_recovery_member(expected, cell);
    ASSERT_FALSE(member.ok());
    EXPECT_EQ(member.error().variant(), c.expected) << member.error().debug();
    // Checked for each row, so a refusal that has nothing to do with the signature must leave the
    // cell empty.
    EXPECT_EQ(cell.present, c.code.has_value());
    if (c.code) {
      EXPECT_EQ(cell.code, *c.code);
    }
  }
}

// A failed verification comes first: 0x800B0000, whose low half is zero, turns into 0x800BE0F0,
// while 0x800B0100 is passed on unchanged. With the verification at 0, a failed close gives
// 0xE0F1, and its own status 5 does not show in the code.
TEST(VerifiedRecoveryMember, TheSignatureRefusalCodeFollowsTheInspection) {
  platform::AuthenticodeInspection inspection;
  inspection.verify_status = static_cast<std::int32_t>(0x800B0000u);
  EXPECT_EQ(signature_refusal_code(inspection), 0x800BE0F0u);
  inspection.verify_status = static_cast<std::int32_t>(0x800B0100u);
  EXPECT_EQ(signature_refusal_code(inspection), 0x800B0100u);
  inspection.verify_status = 0;
  inspection.close_status = 5;
  EXPECT_EQ(signature_refusal_code(inspection), 0xE0F1u);
}

TEST(VerifiedRecoveryMember, DigestArraysAreExactly32Bytes) {
  auto read = [](const std::string& text) {
    base::json::Value value;
    base::json::TextReader reader(text);
    // An EXPECT and not an ASSERT, because the lambda returns a value and a fatal assertion needs
    // a function that returns void.
    EXPECT_TRUE(base::json::read_value(reader, value));
    return read_json_digest_array(value);
  };
  Digest32 digest{};
  // 255 is the largest value a byte can hold, so the accepted array sits right at the limit.
  digest.fill(255);
  auto good = read(digest_array(digest));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, digest);
  EXPECT_FALSE(read(digest_array(digest, 31)).ok());
  EXPECT_FALSE(read(digest_array(digest, 33)).ok());
  std::string over = digest_array(digest);
  // The text starts with "[255,", so replacing three characters from index 1 swaps the first
  // number only: "[256,255,...". There are still 32 entries, which leaves the range as the reason
  // for the refusal; the -1 below works the same way.
  over.replace(1, 3, "256");
  EXPECT_FALSE(read(over).ok());
  std::string negative = digest_array(digest);
  negative.replace(1, 3, "-1");
  EXPECT_FALSE(read(negative).ok());
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
