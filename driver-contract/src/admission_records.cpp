/*
 * Converts the admission records between structs and little-endian bytes through compile-time
 * layout tables, so each encoder and its reader share one set of offsets. Encoders start from a
 * zero-filled buffer, which is how reserved bytes come out zero. The decode functions turn a bad
 * header into an error. The read functions fail only on a wrong size and otherwise return the
 * fields beside separate check results, so their caller must look at those flags before relying on
 * the fields. No state is kept between calls.
 */
#include "driver/admission_records.hpp"

#include <string>

#include "driver/record_layout.hpp"

namespace quorvan::driver {
namespace {

using layout::block;
using layout::constant;
using layout::field;
using layout::hand;
using layout::In;
using layout::Out;
using layout::record;
using layout::reserved;

// The header's members after its tag, version and length; the same bytes serve the stored
// header of a retirement answer.
constexpr auto kHeader = record<AdmissionHeader>(
    "GAI1", 1, kAdmissionHeaderBytes, field(8, &AdmissionHeader::request_id),
    field(16, &AdmissionHeader::action), field(20, &AdmissionHeader::lease_ms),
    field(24, &AdmissionHeader::authorization), field(32, &AdmissionHeader::selection),
    field(40, &AdmissionHeader::floor), field(48, &AdmissionHeader::catalogue),
    field(56, &AdmissionHeader::installation), field(72, &AdmissionHeader::device),
    field(104, &AdmissionHeader::account), field(120, &AdmissionHeader::application_digest),
    field(152, &AdmissionHeader::descriptor_digest),
    field(184, &AdmissionHeader::application_bytes),
    field(188, &AdmissionHeader::descriptor_bytes));

// Stands at offset 16, where kHeader keeps its action; this word tells a policy record from other
// GAI1 records of the same size.
constexpr std::uint32_t kInstallationPolicyAction = 8;

// The order of the two reserved ranges matters: read_installation_policy_layout asks for them by
// index, 0 for bytes 20 to 55 and 1 for bytes 112 to 191.
constexpr auto kPolicy = record<InstallationPolicyHeader>(
    "GAI1", 1, kAdmissionHeaderBytes, field(8, &InstallationPolicyHeader::request_id),
    constant<std::uint32_t>(16, kInstallationPolicyAction), reserved(20, 36),
    field(56, &InstallationPolicyHeader::installation),
    field(72, &InstallationPolicyHeader::image_size),
    field(80, &InstallationPolicyHeader::image_digest), reserved(112, 80));

// The retirement answer's last 32 bytes, written by the driver's dispatcher.
struct AnswerIdentities {
  Id16 driver{};
  Id16 service{};
};
// Offsets count from the start of the whole answer, so this block is written and read with base 0,
// over either form of the answer.
constexpr auto kIdentities = block<AnswerIdentities>(
    kAdmissionHeaderBytes, kAdmissionEnumerationBytes, field(192, &AnswerIdentities::driver),
    field(208, &AnswerIdentities::service));
// The end form before the identities.
constexpr auto kEnd = record<RetirementAnswer>(
    "GAE1", 1, kAdmissionEnumerationBytes, field(8, &RetirementAnswer::request_id),
    reserved(16, 176), hand(192, 32));

constexpr auto kUnloadStatus = record<UnloadStatus>(
    "GAS1", 1, kAdmissionStatusBytes, field(8, &UnloadStatus::request_id),
    field(16, &UnloadStatus::established), field(20, &UnloadStatus::pending),
    field(24, &UnloadStatus::receipts), field(28, &UnloadStatus::created),
    field(32, &UnloadStatus::active_rows), field(36, &UnloadStatus::operational),
    field(40, &UnloadStatus::removing), field(44, &UnloadStatus::capabilities),
    field(48, &UnloadStatus::driver));

constexpr std::size_t kRefusalHeaderBytes = 64;
constexpr std::size_t kRefusalEntryBytes = 64;
// The words at 52 and 56 describe the array's shape and stay the same whatever the list holds; the
// count at 48 is an ordinary field.
constexpr auto kRefusalHeader = record<RefusalList>(
    "GAR1", 1, kRefusalHeaderBytes, field(8, &RefusalList::request_id),
    field(16, &RefusalList::driver), field(32, &RefusalList::total),
    field(40, &RefusalList::first), field(48, &RefusalList::count),
    constant<std::uint32_t>(52, kRefusalEntryBytes),
    constant<std::uint32_t>(56, kRefusalListEntries), reserved(60, 4));
// Offsets are relative to one entry, so callers pass the entry's position as the base.
constexpr auto kRefusalEntry = block<AdmissionRefusalEntry>(
    0, kRefusalEntryBytes, field(0, &AdmissionRefusalEntry::sequence),
    field(8, &AdmissionRefusalEntry::request_id), field(16, &AdmissionRefusalEntry::tick),
    field(24, &AdmissionRefusalEntry::step), field(28, &AdmissionRefusalEntry::ntstatus),
    field(32, &AdmissionRefusalEntry::observed), field(36, &AdmissionRefusalEntry::expected),
    field(40, &AdmissionRefusalEntry::entry), field(44, &AdmissionRefusalEntry::action),
    field(48, &AdmissionRefusalEntry::kind), field(52, &AdmissionRefusalEntry::where),
    field(56, &AdmissionRefusalEntry::state), reserved(60, 4));
// Keeps the entry loops below inside the buffer and the record free of trailing bytes.
static_assert(kRefusalHeaderBytes + kRefusalListEntries * kRefusalEntryBytes ==
              kAdmissionRefusalsBytes);

// For a GAI1 header inside a longer record: kHeader.header_is would reject it, since it wants the
// record to end where the header does.
bool tag_version_length(const In& in, std::string_view tag, std::uint16_t length) {
  return in.tag_is(tag) && in.u16(4) == 1 && in.u16(6) == length;
}

}  // namespace

// The length is the caller's because the header may lead a longer record; only the header's own
// bytes are returned.
Bytes encode_admission_header(const AdmissionHeader& header, std::uint16_t length) {
  Out out(kAdmissionHeaderBytes);
  kHeader.write(out, header, length);
  return out.take();
}

// The length word covers all three parts: with a 100-byte application and a 40-byte descriptor it
// is 192 + 100 + 40 = 332. The header's application_bytes and descriptor_bytes are written as
// given, so the caller sets them to match.
Bytes encode_admission_request(const AdmissionHeader& header, ByteView application,
                               ByteView descriptor) {
  const std::size_t total = kAdmissionHeaderBytes + application.size() + descriptor.size();
  Bytes out = encode_admission_header(header, static_cast<std::uint16_t>(total));
  out.insert(out.end(), application.begin(), application.end());
  out.insert(out.end(), descriptor.begin(), descriptor.end());
  return out;
}

// Accepts trailing bytes and returns the length word uncompared. The fields are read even if the
// tag or version is wrong.
std::optional<AdmissionHeaderLayout> read_admission_header(ByteView bytes) {
  if (bytes.size() < kAdmissionHeaderBytes) return std::nullopt;
  const In in(bytes);
  return AdmissionHeaderLayout{in.tag_is("GAI1") && in.u16(4) == 1, in.u16(6), kHeader.read(in)};
}

// Checks size, tag, version and a non-zero request id, in that order. The length word is left to
// the caller.
base::Result<AdmissionHeader> decode_admission_header(ByteView bytes) {
  const auto read = read_admission_header(bytes);
  if (!read || !read->tag_and_version) return base::fail(std::string("GAI1 header"));
  if (read->header.request_id == 0) return base::fail(std::string("GAI1 request_id"));
  return read->header;
}

Bytes encode(const InstallationPolicyHeader& header) {
  return kPolicy.encode(header);
}

std::optional<InstallationPolicyLayout> read_installation_policy_layout(ByteView bytes) {
  if (bytes.size() != kAdmissionHeaderBytes) return std::nullopt;
  const In in(bytes);
  return InstallationPolicyLayout{kPolicy.header_is(in), kPolicy.constants_hold(in),
                                  kPolicy.reserved_clear_nth(in, 0),
                                  kPolicy.reserved_clear_nth(in, 1), kPolicy.read(in)};
}

Bytes encode(const RetirementAnswer& answer) {
  Out out(kAdmissionEnumerationBytes);
  if (answer.next) {
    AdmissionHeader next = *answer.next;
    // The stored header goes out under the answer's request id, in a copy so that the caller's
    // answer keeps its own.
    next.request_id = answer.request_id;
    kHeader.write(out, next, kAdmissionEnumerationBytes);
  } else {
    kEnd.write(out, answer, kAdmissionEnumerationBytes);
  }
  // Written last for both forms; neither table above writes these 32 bytes.
  kIdentities.write_at(out, AnswerIdentities{answer.driver, answer.service});
  return out.take();
}

std::optional<RetirementAnswerLayout> read_retirement_answer_layout(ByteView bytes) {
  if (bytes.size() != kAdmissionEnumerationBytes) return std::nullopt;
  const In in(bytes);
  RetirementAnswerLayout read;
  const AnswerIdentities ids = kIdentities.read(in);
  read.answer.driver = ids.driver;
  read.answer.service = ids.service;
  // Both forms keep the request id at offset 8, so it is read before the form is known.
  read.answer.request_id = in.u64(layout::kRequestIdAt);
  if (in.tag_is("GAE1")) {
    read.header = kEnd.header_is(in);
    read.end_clear = kEnd.reserved_clear(in);
  } else {
    // Any tag other than GAE1 lands here, so a filled `next` means a stored header only when
    // `header` is true.
    read.header = tag_version_length(in, "GAI1", static_cast<std::uint16_t>(kAdmissionEnumerationBytes));
    read.answer.next = kHeader.read(in);
  }
  return read;
}

Bytes encode(const UnloadStatus& status) {
  return kUnloadStatus.encode(status);
}

// header_is compares the size first, so short or long input fails before any field is read.
base::Result<UnloadStatus> decode_unload_status(ByteView bytes) {
  const In in(bytes);
  if (!kUnloadStatus.header_is(in)) return base::fail(std::string("GAS1 header"));
  return kUnloadStatus.read(in);
}

Bytes encode(const RefusalList& list) {
  Out out(kAdmissionRefusalsBytes);
  // The length word names the 64-byte header alone, not the whole record; the reader's
  // header_leads expects exactly that.
  kRefusalHeader.write(out, list, kRefusalHeaderBytes);
  // Every slot is written, whatever the list's count says, which keeps the record's size fixed.
  for (std::size_t i = 0; i < kRefusalListEntries; ++i) {
    kRefusalEntry.write_at(out, list.entries[i], kRefusalHeaderBytes + i * kRefusalEntryBytes);
  }
  return out.take();
}

std::optional<RefusalListLayout> read_refusal_list_layout(ByteView bytes) {
  if (bytes.size() != kAdmissionRefusalsBytes) return std::nullopt;
  const In in(bytes);
  RefusalListLayout read;
  read.header = kRefusalHeader.header_leads(in);
  read.sizes = kRefusalHeader.constants_hold(in);
  read.header_clear = kRefusalHeader.reserved_clear(in);
  read.list = kRefusalHeader.read(in);
  for (std::size_t i = 0; i < kRefusalListEntries; ++i) {
    // Entry 0 starts at 64 and entry 1 at 128, so entry 1's reserved tail is bytes 188 to 191.
    const std::size_t at = kRefusalHeaderBytes + i * kRefusalEntryBytes;
    read.list.entries[i] = kRefusalEntry.read(in, at);
    read.entry_tails_clear[i] = kRefusalEntry.reserved_clear(in, at);
  }
  return read;
}

}  // namespace quorvan::driver
