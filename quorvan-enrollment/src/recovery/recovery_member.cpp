/*
 * Opens the installed recovery program and proves that it is the one a given install record names.
 * Trust runs in a chain: the caller's digest vouches for the record's bytes, the record gives the
 * program's size, digest and signer, and the program on disk must match all three. The result
 * keeps both folders and both files open, along with the values they were checked against. Callers
 * run the recheck on it later, around steps that rely on the program, to learn whether anything
 * has changed since.
 */
#include "quorvan_enrollment/recovery/recovery_member.hpp"

#include <algorithm>
#include <limits>

#include "base/json/text_reader.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_digest.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_migration/store/install_store.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using base::fail;
using base::json::Value;

// Index of the recovery program in the record's member list; its name is checked before the entry
// is used.
constexpr std::size_t kRecoveryMember = 1;

// A missing field reads as null, which fails every type check.
const Value& field(const Value& value, std::string_view key) {
  static const Value null;
  const auto* object = value.as_object();
  if (object == nullptr) return null;
  for (const auto& m : *object) {
    if (m.key == key) return m.value;
  }
  return null;
}

bool all_zero(const Digest32& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// The file the name leads to now is still the one held open.
Outcome<void> same_file_by_name(const platform::ProtectedDirectory& folder, std::string_view name,
                                const platform::ProtectedFile& held) {
  // A name that no longer opens and a name that leads to another file give the same Binding error:
  // either way the held file is not the one found there.
  auto again = folder.open_file(name, false);
  if (!again.ok() || !(again->identity() == held.identity())) return fail(MigrationError::Binding);
  return {};
}

}  // namespace

// Order counts as well as content: the same names with two of them swapped are refused, which lets
// the caller pick a member by its index.
bool check_member_names(const Value::Array& members, std::span<const std::string_view> expected) {
  if (members.size() != expected.size()) return false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto* name = field(members[i], "name").as_string();
    if (name == nullptr || *name != expected[i]) return false;
  }
  return true;
}

// The digest is a JSON array of exactly 32 numbers from 0 to 255, not a hex string. An array of
// 31, or an element of 256, is refused rather than padded or cut to a byte.
base::Result<Digest32, MigrationError> read_json_digest_array(const Value& value) {
  const auto* array = value.as_array();
  if (array == nullptr || array->size() != 32) return fail(MigrationError::Evidence);
  Digest32 digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto* byte = (*array)[i].as_unsigned();
    if (byte == nullptr || *byte > 255) return fail(MigrationError::Evidence);
    digest[i] = static_cast<std::uint8_t>(*byte);
  }
  return digest;
}

// Picks the first reason that applies: verification, then closing, then a missing signer or
// timestamp, and last a signer that is not the allowed one. The low 16 bits of the result are
// never zero: 0x800B0100 is returned as it is, while 0x80070000 becomes 0x8007E0F0.
std::uint32_t signature_refusal_code(const platform::AuthenticodeInspection& inspection) {
  if (inspection.verify_status != 0) {
    auto status = static_cast<std::uint32_t>(inspection.verify_status);
    if ((status & 0xFFFFu) == 0) status |= 0xE0F0u;
    return status;
  }
  if (inspection.close_status != 0) return 0xE0F1;
  if (!inspection.signer_present || !inspection.timestamped) return 0xE0F2;
  return 0xE0F3;
}

// `cell` is filled only when the signer check refuses the program; on each other failure it is
// left as the caller passed it.
Outcome<VerifiedRecoveryMember> open_verified_recovery_member(const Digest32& expected_record,
                                                              FailureCodeCell& cell) {
  if (all_zero(expected_record)) return fail(MigrationError::Binding);
  auto folder = installed_gen2_folder();
  if (!folder) return fail(folder.error());
  auto gen2 = migration::open_system_protected_folder(*folder);
  if (!gen2) return fail(gen2.error());
  auto record = gen2->read_file(kInstallRecordFile, kInstallRecordLimit);
  if (!record) return fail(record.error());
  // Nothing of a record the caller does not vouch for is parsed.
  if (platform::sha256(record->bytes) != expected_record) return fail(MigrationError::Binding);

  Value root;
  // A view into the record's buffer, so it must not be used after the bytes are moved into the
  // result below.
  const std::string_view text(reinterpret_cast<const char*>(record->bytes.data()),
                              record->bytes.size());
  base::json::TextReader reader(text);
  // After the value only whitespace may follow: `{} x` is refused although `{}` itself parses.
  if (!base::json::read_value(reader, root) || reader.parse_whitespace().has_value()) {
    return fail(MigrationError::Evidence);
  }
  const auto* schema = field(root, "schema").as_unsigned();
  // Checked before the cast below, which would otherwise cut the number: 4294967297 would be taken
  // for schema 1.
  if (schema == nullptr || *schema > std::numeric_limits<std::uint32_t>::max()) {
    return fail(MigrationError::Evidence);
  }
  const auto names = release_member_names(static_cast<std::uint32_t>(*schema));
  // No names means the schema is not one this program knows, so the members cannot be judged.
  if (names.empty()) return fail(MigrationError::Evidence);
  const auto* members = field(root, "members").as_array();
  if (members == nullptr || members->size() != names.size()) return fail(MigrationError::Evidence);
  const Value& recovery = (*members)[kRecoveryMember];
  const auto* recovery_name = field(recovery, "name").as_string();
  // Ties this index to the file opened below, so that the size, digest and signer read next belong
  // to that program and not to another member.
  if (recovery_name == nullptr || *recovery_name != kRecoveryProgramFile) {
    return fail(MigrationError::Binding);
  }
  if (!check_member_names(*members, names)) return fail(MigrationError::Binding);
  // Points into `root`, which has to stay alive until the result is built.
  const auto* bytes = field(recovery, "bytes").as_unsigned();
  if (bytes == nullptr || *bytes < 1 || *bytes > kRecoveryProgramLimit) {
    return fail(MigrationError::Evidence);
  }
  auto sha256 = read_json_digest_array(field(recovery, "sha256"));
  if (!sha256) return fail(MigrationError::Evidence);
  auto signer = read_json_digest_array(field(recovery, "signer"));
  if (!signer) return fail(MigrationError::Untrusted);
  if (all_zero(*sha256) || all_zero(*signer)) return fail(MigrationError::Untrusted);

  auto boundary = migration::open_system_protected_folder(*folder / "Boundary");
  if (!boundary) return fail(boundary.error());
  auto program = boundary->open_file(kRecoveryProgramFile, false);
  if (!program) return fail(program.error());
  auto size = program->checked_size();
  if (!size) return fail(size.error());
  // The size is compared before hashing, so a file of the wrong length is refused without being
  // read through.
  if (*size != *bytes) return fail(MigrationError::Evidence);
  auto content = platform::sha256_of_open_file(*program);
  if (!content) return fail(content.error());
  if (*content != *sha256) return fail(MigrationError::Untrusted);
  auto inspection = platform::inspect_file_authenticode(*program);
  if (!inspection) return fail(inspection.error());
  // The one allowed signer comes from the record, whose bytes already matched the caller's digest;
  // a valid signature by anyone else is refused.
  const platform::Sha256Digest allowed[] = {*signer};
  if (!platform::authenticode_signer_allowed(*inspection, allowed)) {
    cell.present = true;
    cell.code = signature_refusal_code(*inspection);
    return fail(MigrationError::Untrusted);
  }
  // The descriptor verified is the one kept: a duplicate here would share its open file anyway.
  if (auto same = same_file_by_name(*boundary, kRecoveryProgramFile, *program); !same) {
    return fail(same.error());
  }
  // Taken before the program is moved: the initializers below run in order, so reading it there
  // would use a moved-from file.
  const auto identity = program->identity();
  VerifiedRecoveryMember verified{std::move(*gen2),       std::move(record->file),
                                  std::move(record->bytes), std::move(*boundary),
                                  std::move(*program),    identity,
                                  *bytes,                 *sha256};
  // Runs the same check callers will repeat, so a result that would fail its first recheck is
  // never returned. This hashes the program a second time.
  if (auto again = recheck_verified_recovery_member(verified); !again) return fail(again.error());
  return verified;
}

// Compares what is on disk now with what was kept at opening: first the record and its folder,
// then the program and its folder. It does not parse the record or inspect the signature again;
// unchanged bytes carry those results over. A difference it finds itself is reported as Binding,
// while failures to read are mostly passed on as they are.
Outcome<void> recheck_verified_recovery_member(const VerifiedRecoveryMember& member) {
  if (auto valid = member.gen2.revalidate(); !valid) return valid;
  if (auto same = same_file_by_name(member.gen2, kInstallRecordFile, member.record); !same) {
    return same;
  }
  auto size = member.record.checked_size();
  if (!size) return fail(size.error());
  if (*size != member.record_bytes.size()) return fail(MigrationError::Binding);
  auto bytes = member.record.read_from_start(kInstallRecordLimit, member.record_bytes.size());
  if (!bytes) {
    // The record was read whole at opening, so an Evidence error now is treated as a changed
    // record and reported as Binding.
    return fail(bytes.error() == MigrationError::Evidence ? MigrationError::Binding
                                                          : bytes.error());
  }
  if (*bytes != member.record_bytes) return fail(MigrationError::Binding);

  if (auto valid = member.boundary.revalidate(); !valid) return valid;
  if (auto same = same_file_by_name(member.boundary, kRecoveryProgramFile, member.program); !same) {
    return same;
  }
  // The step above compared the name with the open file; this one compares the open file with the
  // identity saved at opening.
  if (!(member.program.identity() == member.program_identity)) {
    return fail(MigrationError::Binding);
  }
  auto program_size = member.program.checked_size();
  if (!program_size) return fail(program_size.error());
  if (*program_size != member.program_bytes) return fail(MigrationError::Binding);
  // Identity and size both survive an edit in place, so the content is hashed again. A mismatch is
  // Binding here, where opening reports Untrusted: the program was accepted once and has changed
  // since.
  auto content = platform::sha256_of_open_file(member.program);
  if (!content) return fail(content.error());
  if (*content != member.program_sha256) return fail(MigrationError::Binding);
  return {};
}

}  // namespace quorvan::quorvan_enrollment
