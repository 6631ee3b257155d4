#pragma once

// The admission records of function 0x854, as both sides lay them out: the 192-byte "GAI1"
// header (followed by the select request's blobs), the installation-policy header, and the
// driver's fixed-size answers to the read actions: the 224-byte retirement answer ("GAI1" or its
// end form "GAE1"), the 64-byte unload status "GAS1" and the 2112-byte refusal list "GAR1". The
// readers take the members through the one layout table and judge nothing: the driver and the
// service each order their own checks.

#include <array>
#include <cstdint>
#include <optional>

#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

inline constexpr std::size_t kAdmissionHeaderBytes = 192;

// GAI1: every member of the admission header after its 8-byte tag, version and length.
struct AdmissionHeader {
  std::uint64_t request_id = 0;
  std::uint32_t action = 0;
  std::uint32_t lease_ms = 0;
  // The authorization read by the status step; for the refusal read, its cursor.
  std::uint64_t authorization = 0;
  // The selection; for the retirement walk, its cursor.
  std::uint64_t selection = 0;
  std::uint64_t floor = 0;
  std::uint64_t catalogue = 0;
  Id16 installation{};
  Bytes32 device{};
  Id16 account{};
  Bytes32 application_digest{};
  Bytes32 descriptor_digest{};
  std::uint32_t application_bytes = 0;
  std::uint32_t descriptor_bytes = 0;
  friend bool operator==(const AdmissionHeader&, const AdmissionHeader&) = default;
};
// The 192 header bytes with `length` in the length word: 192 plus the blobs that follow, or 224
// for a retirement answer.
Bytes encode_admission_header(const AdmissionHeader& header, std::uint16_t length);
// The header and the select request's blobs after it.
Bytes encode_admission_request(const AdmissionHeader& header, ByteView application,
                               ByteView descriptor);
struct AdmissionHeaderLayout {
  bool tag_and_version = false;  // "GAI1", version 1
  std::uint16_t length = 0;      // the length word as it stands
  AdmissionHeader header;
};
// The first 192 bytes read as a header; none when fewer bytes are given.
std::optional<AdmissionHeaderLayout> read_admission_header(ByteView bytes);
// The header of any request through function 0x854: "GAI1", version 1 and a request id; the
// action's own rules are the reader's.
base::Result<AdmissionHeader> decode_admission_header(ByteView bytes);

// The installation-policy header (action 8, exactly 192 bytes).
struct InstallationPolicyHeader {
  std::uint64_t request_id = 0;
  Id16 installation{};
  std::uint64_t image_size = 0;  // the route service image's size
  Bytes32 image_digest{};
  friend bool operator==(const InstallationPolicyHeader&,
                         const InstallationPolicyHeader&) = default;
};
Bytes encode(const InstallationPolicyHeader& header);
// In the order the driver checks them: header (tag, version, length 192), action 8, bytes 20..55
// zero, bytes 112..191 zero.
struct InstallationPolicyLayout {
  bool header = false;
  bool action = false;
  bool leading_clear = false;
  bool trailing_clear = false;
  InstallationPolicyHeader record;
};
// None unless exactly 192 bytes are given.
std::optional<InstallationPolicyLayout> read_installation_policy_layout(ByteView bytes);

// The retirement answer (action 7, 224 bytes): the next selection's stored header as "GAI1"
// with length 224, or the end of the walk "GAE1" (bytes 16..191 zero); the driver's incarnation and
// the route coordinator's service epoch in the last 32 bytes of both.
struct RetirementAnswer {
  std::uint64_t request_id = 0;
  // The next selection's header (its request id is `request_id`); none at the end of the walk.
  std::optional<AdmissionHeader> next;
  Id16 driver{};
  Id16 service{};
};
Bytes encode(const RetirementAnswer& answer);
struct RetirementAnswerLayout {
  bool header = false;          // "GAI1" or "GAE1", version 1, length 224
  bool end_clear = true;        // the end form: bytes 16..191 zero
  RetirementAnswer answer;
};
// None unless exactly kAdmissionEnumerationBytes are given.
std::optional<RetirementAnswerLayout> read_retirement_answer_layout(ByteView bytes);

// GAS1: the admission counters that decide whether the driver can unload (action 9, 64 bytes).
struct UnloadStatus {
  std::uint64_t request_id = 0;
  std::uint32_t established = 0;  // receipts established or closed after it
  std::uint32_t pending = 0;      // associations under way
  std::uint32_t receipts = 0;     // receipts in use
  std::uint32_t created = 0;      // created processes recorded
  std::uint32_t active_rows = 0;
  std::uint32_t operational = 0;
  std::uint32_t removing = 0;
  std::uint32_t capabilities = 0;  // the build's capability word
  Id16 driver{};
  friend bool operator==(const UnloadStatus&, const UnloadStatus&) = default;
};
Bytes encode(const UnloadStatus& status);
base::Result<UnloadStatus> decode_unload_status(ByteView bytes);

// GAR1: the refusal list from a cursor (action 10), a 64-byte header and 32 entries of 64 bytes.
inline constexpr std::size_t kRefusalListEntries = 32;
struct AdmissionRefusalEntry {
  std::uint64_t sequence = 0;
  std::uint64_t request_id = 0;
  std::uint64_t tick = 0;  // ms of interrupt time
  std::uint32_t step = 0;
  std::uint32_t ntstatus = 0;
  std::uint32_t observed = 0;
  std::uint32_t expected = 0;
  std::uint32_t entry = 0;
  std::uint32_t action = 0;
  std::uint32_t kind = 0;
  std::uint32_t where = 0;
  std::uint32_t state = 0;
  friend bool operator==(const AdmissionRefusalEntry&, const AdmissionRefusalEntry&) = default;
};
struct RefusalList {
  std::uint64_t request_id = 0;
  Id16 driver{};
  std::uint64_t total = 0;  // the sequence of the newest refusal ever recorded
  std::uint64_t first = 0;  // the sequence of the first entry given, 0 when none
  std::uint32_t count = 0;
  std::array<AdmissionRefusalEntry, kRefusalListEntries> entries{};
};
Bytes encode(const RefusalList& list);
struct RefusalListLayout {
  bool header = false;         // "GAR1", version 1, header length 64
  bool sizes = false;          // entry size 64, capacity 32
  bool header_clear = false;   // bytes 60..63
  std::array<bool, kRefusalListEntries> entry_tails_clear{};  // each entry's last 4 bytes
  RefusalList list;
};
// None unless exactly kAdmissionRefusalsBytes are given.
std::optional<RefusalListLayout> read_refusal_list_layout(ByteView bytes);

}  // namespace quorvan::driver
