#include "quorvan_migration/operations/native_precommit.hpp"

#include <algorithm>
#include <cstring>

#include "base/json/record.hpp"
#include "base/little_endian.hpp"

namespace quorvan::migration {
namespace {
// The reply as written on the wire, before its sizes are judged.
struct SampleReplyRecord {
  std::uint32_t schema = 0;
  std::vector<std::uint8_t> sample;
  std::vector<std::uint8_t> policy;
};
}  // namespace
}  // namespace quorvan::migration

namespace quorvan::base::json {

template <>
struct RecordTraits<migration::SampleReplyRecord> {
  using T = migration::SampleReplyRecord;
  static constexpr std::string_view name = "SampleReplyRecord";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("sample", &T::sample),
      required("policy", &T::policy),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

std::uint16_t u16(std::span<const std::uint8_t> in, std::size_t at) {
  return base::load_le<std::uint16_t>(in.data() + at);
}
std::uint32_t u32(std::span<const std::uint8_t> in, std::size_t at) {
  return base::load_le<std::uint32_t>(in.data() + at);
}
std::uint64_t u64(std::span<const std::uint8_t> in, std::size_t at) {
  return base::load_le<std::uint64_t>(in.data() + at);
}
Id16 id_at(std::span<const std::uint8_t> in, std::size_t at) {
  Id16 out{};
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
  return out;
}
bool zero(const Id16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}
bool zero_range(std::span<const std::uint8_t> in, std::size_t from, std::size_t to) {
  return std::all_of(in.begin() + static_cast<std::ptrdiff_t>(from),
                     in.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t b) { return b == 0; });
}
// The driver records open with four magic bytes, a 16-bit version and a 16-bit length.
bool header_is(std::span<const std::uint8_t> in, const char (&magic)[5], std::uint16_t version,
               std::uint16_t length) {
  return in.size() == length && std::memcmp(in.data(), magic, 4) == 0 && u16(in, 4) == version &&
         u16(in, 6) == length;
}

MigrationError error(Variant variant) {
  return MigrationError::plain(variant);
}

}  // namespace

base::Result<AcknowledgedBindingFields> check_acknowledged_binding_record(
    std::span<const std::uint8_t> in) {
  if (in.size() != kAcknowledgedBindingBytes || u16(in, 0) != 5 ||
      u16(in, 2) != kAcknowledgedBindingBytes) {
    return fail("acknowledged binding header");
  }
  AcknowledgedBindingFields out;
  out.id = id_at(in, 16);
  if (zero(out.id)) return fail("acknowledged binding id");
  out.scope = id_at(in, 32);
  out.flags = u64(in, 8);
  out.value = u64(in, 48);
  out.word = u32(in, 4);
  out.counts = {u32(in, 56), u32(in, 60), u32(in, 64), u32(in, 68)};
  if (out.counts[0] < 1 || out.counts[0] > 1'024 || out.counts[1] < 1 || out.counts[1] > 64 ||
      out.counts[2] < 1 || out.counts[2] > 4'096) {
    return fail("acknowledged binding counts");
  }
  if (out.counts[3] != 0 && (out.flags & 0x40000) == 0) return fail("acknowledged binding flags");
  return out;
}

base::Result<Pbr1Fields> check_pbr1_record(std::span<const std::uint8_t> in,
                                           std::uint64_t expected_value, const Id16& expected_tag,
                                           const Id16& first_id, const Id16& second_id) {
  if (!header_is(in, "PBR1", 1, kDriverRecordBytes)) return fail("PBR1 header");
  for (std::size_t at : {24u, 104u, 112u, 120u}) {
    if (u64(in, at) != 0) return fail("PBR1 reserved");
  }
  const Id16 tag = id_at(in, 64);
  if (u64(in, 8) == 0 || zero(tag) || u64(in, 8) != expected_value || tag != expected_tag) {
    return fail("PBR1 expected values");
  }
  Pbr1Fields out;
  out.first_id = id_at(in, 32);
  out.second_id = id_at(in, 48);
  if (zero(out.first_id) || zero(out.second_id) || out.first_id == out.second_id ||
      out.first_id != first_id || out.second_id != second_id) {
    return fail("PBR1 ids");
  }
  out.level = u64(in, 16);
  out.slots = u32(in, 80);
  out.mode = u32(in, 84);
  out.used = u32(in, 88);
  out.mark = u64(in, 96);
  if (out.level > 0xFFFF || u32(in, 92) != 1 || out.slots < 1 || out.slots > 64 ||
      out.slots < out.used || (out.mode != 0 && out.mode != 4 && out.mode != 6) || out.mark == 0) {
    return fail("PBR1 fields");
  }
  return out;
}

base::Result<Ekb1Fields> check_ekb1_record(std::span<const std::uint8_t> in,
                                           std::uint64_t expected_value, const Id16& expected_tag,
                                           const Id16& first_id, const Id16& second_id) {
  if (!header_is(in, "EKB1", 1, kDriverRecordBytes)) return fail("EKB1 header");
  if (!zero_range(in, 96, 128)) return fail("EKB1 reserved");
  const Id16 tag = id_at(in, 64);
  if (u64(in, 8) == 0 || zero(tag) || u64(in, 8) != expected_value || tag != expected_tag) {
    return fail("EKB1 expected values");
  }
  Ekb1Fields out;
  out.key = id_at(in, 16);
  out.first_id = id_at(in, 32);
  out.second_id = id_at(in, 48);
  if (zero(out.key) || zero(out.first_id) || zero(out.second_id) ||
      out.first_id == out.second_id || out.first_id == out.key || out.second_id == out.key ||
      out.first_id != first_id || out.second_id != second_id) {
    return fail("EKB1 ids");
  }
  out.value = u64(in, 80);
  out.mark = u64(in, 88);
  if (out.mark == 0) return fail("EKB1 mark");
  return out;
}

base::Result<NativePrecommitRecord, MigrationError> parse_native_precommit_record(
    std::span<const std::uint8_t> in) {
  if (in.size() != kNativePrecommitBytes || std::memcmp(in.data(), "QVPC", 4) != 0 ||
      u16(in, 4) != 3 || u16(in, 6) != kNativePrecommitBytes || u32(in, 116) != 0) {
    return fail(MigrationError::Evidence);
  }
  auto binding = check_acknowledged_binding_record(in.subspan(8, kAcknowledgedBindingBytes));
  if (!binding.ok()) return fail(error(Variant::UnsupportedPair));
  NativePrecommitRecord out;
  out.binding = binding.value();
  out.binding_id = id_at(in, 80);
  out.second_id = id_at(in, 96);
  out.word = u32(in, 112);
  out.lower_mark = u64(in, 120);
  if (zero(out.binding_id) || zero(out.second_id) || out.binding_id == out.second_id ||
      out.word == 0) {
    return fail(MigrationError::Evidence);
  }
  if (out.binding_id != out.binding.id || out.lower_mark == 0) {
    return fail(MigrationError::Evidence);
  }
  // Each driver record is checked against what it carries itself at offsets 8 and 64, and
  // against the two ids of the precommit record.
  auto pbr1_bytes = in.subspan(128, kDriverRecordBytes);
  auto pbr1 = check_pbr1_record(pbr1_bytes, u64(pbr1_bytes, 8), id_at(pbr1_bytes, 64),
                                out.binding_id, out.second_id);
  if (!pbr1.ok()) return fail(error(Variant::UnsupportedPair));
  out.pbr1 = pbr1.value();
  auto ekb1_bytes = in.subspan(256, kDriverRecordBytes);
  auto ekb1 = check_ekb1_record(ekb1_bytes, u64(ekb1_bytes, 8), id_at(ekb1_bytes, 64),
                                out.binding_id, out.second_id);
  if (!ekb1.ok()) return fail(MigrationError::Binding);
  out.ekb1 = ekb1.value();
  if (out.lower_mark > out.ekb1.mark || out.ekb1.mark > out.pbr1.mark) {
    return fail(MigrationError::Binding);
  }
  return out;
}

base::Result<void, MigrationError> handoff_descriptor_is_current(const NativePrecommitRecord& r) {
  const bool current =
      r.word != 0 && r.ekb1.first_id == r.binding_id && r.ekb1.second_id == r.second_id &&
      r.binding.word == 0x2000000 && r.binding.flags == 0xFE001 && r.pbr1.level == 0xFFFF &&
      r.pbr1.mark != 0 && !zero(r.binding_id) && !zero(r.second_id) &&
      r.binding_id != r.second_id && r.pbr1.slots >= 2 && r.pbr1.slots <= 64 &&
      r.pbr1.mode == 0 && r.pbr1.used <= r.pbr1.slots;
  if (!current) return fail(error(Variant::UnsupportedPair));
  return {};
}

base::Result<PrecommitSampleReply, MigrationError> check_precommit_sample_reply(
    std::span<const std::uint8_t> reply) {
  if (reply.size() > kSampleReplyBytes) return fail(MigrationError::plain(Variant::Evidence));
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  auto read = base::json::read_json<SampleReplyRecord>(text);
  if (!read.ok()) return fail(MigrationError::plain(Variant::Evidence));
  SampleReplyRecord record = std::move(read).value();
  if (record.schema != 1 || record.sample.size() != kNativePrecommitBytes ||
      record.policy.size() != kSamplePolicyBytes) {
    return fail(MigrationError::plain(Variant::Evidence));
  }
  auto parsed = parse_native_precommit_record(record.sample);
  if (!parsed.ok()) return fail(parsed.error());
  return PrecommitSampleReply{parsed.value(), std::move(record.policy)};
}

}  // namespace quorvan::migration
