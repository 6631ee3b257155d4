#pragma once

// The native precommit record the route service returns to an installing program: 384 bytes
// (little-endian) tying its driver session's acknowledged binding to two driver records, read
// and judged here on the installing side. The three inner checks say only yes or no (with a
// reason for diagnostics); the record's reader maps each refusal to its own error.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::size_t kAcknowledgedBindingBytes = 72;
inline constexpr std::size_t kDriverRecordBytes = 128;
inline constexpr std::size_t kNativePrecommitBytes = 384;

// The acknowledged binding record (kind 5, 72 bytes).
struct AcknowledgedBindingFields {
  Id16 id{};         // offset 16
  Id16 scope{};      // offset 32
  std::uint64_t flags = 0;   // offset 8
  std::uint64_t value = 0;   // offset 48
  std::uint32_t word = 0;    // offset 4
  std::array<std::uint32_t, 4> counts{};  // offsets 56, 60, 64, 68
};

// The "PBR1" record (128 bytes).
struct Pbr1Fields {
  Id16 first_id{};   // offset 32
  Id16 second_id{};  // offset 48
  std::uint64_t level = 0;  // offset 16
  std::uint64_t mark = 0;   // offset 96
  std::uint32_t slots = 0;  // offset 80
  std::uint32_t mode = 0;   // offset 84
  std::uint32_t used = 0;   // offset 88
};

// The "EKB1" record (128 bytes).
struct Ekb1Fields {
  Id16 key{};        // offset 16
  Id16 first_id{};   // offset 32
  Id16 second_id{};  // offset 48
  std::uint64_t value = 0;  // offset 80
  std::uint64_t mark = 0;   // offset 88
};

base::Result<AcknowledgedBindingFields> check_acknowledged_binding_record(
    std::span<const std::uint8_t> record);
// `expected_value` and `expected_tag` are the values the record must carry at offsets 8 and 64;
// the ids are those it must name at offsets 32 and 48.
base::Result<Pbr1Fields> check_pbr1_record(std::span<const std::uint8_t> record,
                                           std::uint64_t expected_value, const Id16& expected_tag,
                                           const Id16& first_id, const Id16& second_id);
base::Result<Ekb1Fields> check_ekb1_record(std::span<const std::uint8_t> record,
                                           std::uint64_t expected_value, const Id16& expected_tag,
                                           const Id16& first_id, const Id16& second_id);

struct NativePrecommitRecord {
  AcknowledgedBindingFields binding;
  Pbr1Fields pbr1;
  Ekb1Fields ekb1;
  Id16 binding_id{};        // the record's own, offset 80
  Id16 second_id{};         // offset 96
  std::uint32_t word = 0;   // offset 112
  std::uint64_t lower_mark = 0;  // offset 120
};

// Evidence for a wrong shape, an id or word out of rule; UnsupportedPair when the acknowledged
// binding or "PBR1" is refused; Binding when "EKB1" is refused or the marks are out of order.
base::Result<NativePrecommitRecord, MigrationError> parse_native_precommit_record(
    std::span<const std::uint8_t> bytes);

// Ok when the parsed record shows a complete handoff, else UnsupportedPair.
base::Result<void, MigrationError> handoff_descriptor_is_current(
    const NativePrecommitRecord& record);

inline constexpr std::size_t kSamplePolicyBytes = 288;
inline constexpr std::size_t kSampleReplyBytes = 4096;

// The route service's answer to one sample request.
struct PrecommitSampleReply {
  NativePrecommitRecord record;
  std::vector<std::uint8_t> policy;  // 288 bytes
};

// {"schema":1,"sample":[384 numbers],"policy":[288 numbers]} of at most 4,096 bytes; anything
// else is Evidence. The sample is read as a native precommit record (its reader's error passed
// on).
base::Result<PrecommitSampleReply, MigrationError> check_precommit_sample_reply(
    std::span<const std::uint8_t> reply);

}  // namespace quorvan::migration
