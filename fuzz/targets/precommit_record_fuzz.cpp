// The precommit handoff as the installing side reads it: the native precommit record the route
// service answers from the driver, the service's sample reply that carries it, and the lease file
// the route service reads back. A record that reads names exactly the bytes at its offsets and
// keeps the order of its marks; a lease that reads writes back to a text that reads as the same
// lease and writes again to the same bytes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "base/little_endian.hpp"
#include "fuzz_support.hpp"
#include "quorvan_migration/operations/native_precommit.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"

namespace {

namespace fz = quorvan::fuzz;
namespace mg = quorvan::migration;
using Bytes = std::span<const std::uint8_t>;

bool zero(const mg::Id16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

bool id_is(const mg::Id16& id, Bytes input, std::size_t at) {
  return std::equal(id.begin(), id.end(), input.begin() + static_cast<std::ptrdiff_t>(at));
}

// What any accepted record holds, however it arrived.
void check_record_rules(const mg::NativePrecommitRecord& record) {
  fz::require(!zero(record.binding_id) && !zero(record.second_id) &&
                  record.binding_id != record.second_id && record.binding.id == record.binding_id,
              "a precommit record was read with ids out of rule");
  fz::require(record.pbr1.first_id == record.binding_id &&
                  record.pbr1.second_id == record.second_id &&
                  record.ekb1.first_id == record.binding_id &&
                  record.ekb1.second_id == record.second_id,
              "a precommit record's driver records name other ids");
  fz::require(record.lower_mark != 0 && record.lower_mark <= record.ekb1.mark &&
                  record.ekb1.mark <= record.pbr1.mark,
              "a precommit record was read with its marks out of order");
  fz::require(record.pbr1.used <= record.pbr1.slots && record.pbr1.slots >= 1 &&
                  record.pbr1.slots <= 64,
              "a precommit record was read with its slots out of rule");
}

void check_native_record(Bytes input) {
  const auto record = mg::parse_native_precommit_record(input);
  if (!record) return;
  using quorvan::base::load_le;
  fz::require(input.size() == mg::kNativePrecommitBytes &&
                  std::equal(input.begin(), input.begin() + 4, "QVPC"),
              "a precommit record was read from bytes of another layout");
  fz::require(id_is(record->binding_id, input, 80) && id_is(record->second_id, input, 96) &&
                  record->word == load_le<std::uint32_t>(input.data() + 112) &&
                  record->lower_mark == load_le<std::uint64_t>(input.data() + 120) &&
                  record->pbr1.mark == load_le<std::uint64_t>(input.data() + 128 + 96) &&
                  record->ekb1.mark == load_le<std::uint64_t>(input.data() + 256 + 88) &&
                  id_is(record->ekb1.key, input, 256 + 16),
              "a precommit record's fields are not the bytes at their offsets");
  check_record_rules(*record);
}

void check_sample_reply(Bytes input) {
  const auto reply = mg::check_precommit_sample_reply(input);
  if (!reply) return;
  fz::require(input.size() <= mg::kSampleReplyBytes, "a sample reply over its bound was read");
  fz::require(reply->policy.size() == mg::kSamplePolicyBytes,
              "a sample reply's policy is not its record's size");
  check_record_rules(reply->record);
}

void check_lease(std::string_view text) {
  const auto lease = mg::parse_lease_data(text);
  if (!lease) return;
  const auto written = mg::encode_lease_data(*lease);
  fz::require(written.ok(), "a lease that reads cannot be written");
  const auto again = mg::parse_lease_data(*written);
  fz::require(again.ok(), "a written lease does not read back", *written);
  fz::require(*again == *lease, "a written lease reads back different", *written);
  const auto twice = mg::encode_lease_data(*again);
  fz::require(twice.ok() && *twice == *written, "a lease writes differently the second time",
              *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [index, text] = fz::pick(fz::as_text(data, size), 3);
  switch (index) {
    case 0:
      check_native_record(fz::as_bytes(text));
      break;
    case 1:
      check_sample_reply(fz::as_bytes(text));
      break;
    default:
      check_lease(text);
      break;
  }
  return 0;
}
