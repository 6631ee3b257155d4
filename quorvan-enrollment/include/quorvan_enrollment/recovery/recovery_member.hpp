#pragma once

// The installed recovery program, proved to be exactly the recovery member of the installed
// release record (whose SHA-256 the caller holds from its own protected records) and signed, with
// a timestamp, by the signer the record names. The proof stays open: the folders, the record and
// the program are held, so a caller can re-check right before it relies on the program that
// nothing was swapped meanwhile.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::quorvan_enrollment {

inline constexpr std::string_view kRecoveryProgramFile = "QuorvanRecovery.exe";
inline constexpr std::uint64_t kRecoveryProgramLimit = 268'435'456;

using migration::release_member_names;

// Every member's "name" is a string equal to the expected name at its position (and the counts
// agree).
bool check_member_names(const base::json::Value::Array& members,
                        std::span<const std::string_view> expected);

// An array of exactly 32 integers from 0 to 255.
base::Result<Digest32, MigrationError> read_json_digest_array(const base::json::Value& value);

// Written only when the program's signature is refused: the detail of the refusal.
struct FailureCodeCell {
  bool present = false;
  std::uint32_t code = 0;
};

// The detail code of a refused signature: its verification status (0xE0F0 in the low half when
// that half is zero), 0xE0F1 for a failed close, 0xE0F2 without a timestamped signer, 0xE0F3
// for another signer.
std::uint32_t signature_refusal_code(const platform::AuthenticodeInspection& inspection);

struct VerifiedRecoveryMember {
  platform::ProtectedDirectory gen2;
  platform::ProtectedFile record;
  std::vector<std::uint8_t> record_bytes;
  platform::ProtectedDirectory boundary;
  platform::ProtectedFile program;
  platform::FileIdentity program_identity;
  std::uint64_t program_bytes = 0;
  Digest32 program_sha256{};
};

// Binding for an all-zero expected digest or a record that hashes otherwise; Evidence for a
// malformed record; Binding for members out of place; Untrusted for a malformed signer, an
// all-zero digest, a program whose content differs, or a signature not acceptable (with `cell`
// set).
Outcome<VerifiedRecoveryMember> open_verified_recovery_member(const Digest32& expected_record,
                                                              FailureCodeCell& cell);

// Nothing differs since the proof (Binding otherwise); the signature is not inspected again, the
// content being unchanged.
Outcome<void> recheck_verified_recovery_member(const VerifiedRecoveryMember& member);

}  // namespace quorvan::quorvan_enrollment
