// The development route task's evidence and warm-exit files as it loads them at start: any
// bytes in place of either file must load (a damaged file costs only what it held). What the
// readers accept must survive the writers: read, write, read again gives an equal value, both for
// the record as read and for the store as cleaned at load.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "v1_client_service/route_files.hpp"
#include "v1_client_service/route_records.hpp"

namespace fz = quorvan::fuzz;
namespace cs = quorvan::v1_client_service;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

// The reader takes any JSON number for a float, rounding one beyond the float range to infinity;
// JSON has no text for that, so only stores of finite samples can be written as read.
bool finite(const cs::Sample& s) {
  return std::isfinite(s.ms) &&
         std::all_of(s.recent.begin(), s.recent.end(), [](float v) { return std::isfinite(v); });
}
bool finite(const cs::EvidenceStore& store) {
  for (const auto& [key, prefix] : store.prefixes) {
    if (prefix.direct && !finite(*prefix.direct)) return false;
    for (const auto& [exit, sample] : prefix.via) {
      if (!finite(sample)) return false;
    }
  }
  return true;
}

void check_evidence(std::string_view text) {
  if (const auto read = cs::read_evidence_store(text); read && finite(*read)) {
    const std::string written = cs::encode_route_evidence(*read);
    const auto again = cs::read_evidence_store(written);
    fz::require(again.ok(), "written route evidence does not read back", written);
    fz::require(*again == *read, "route evidence reads back different after a write", written);
  }
  const auto loaded = cs::decode_route_evidence(text, kNow);
  const std::string written = cs::encode_route_evidence(loaded);
  fz::require(cs::decode_route_evidence(written, kNow) == loaded,
              "loaded route evidence loads different after a write", written);
}

void check_warm_exits(std::string_view text) {
  if (auto read = cs::read_warm_exits(text)) {
    const std::string written = cs::encode_warm_exits(*read);
    const auto again = cs::read_warm_exits(written);
    fz::require(again.ok(), "written warm exits do not read back", written);
    // The writer always writes its own version.
    read->version = cs::kWarmExitsVersion;
    fz::require(*again == *read, "warm exits read back different after a write", written);
  }
  const auto loaded = cs::decode_warm_exits(text, kNow);
  const std::string written = cs::encode_warm_exits(loaded);
  fz::require(cs::decode_warm_exits(written, kNow) == loaded,
              "loaded warm exits load different after a write", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto evidence = fz::scratch_folder() / cs::kRouteEvidenceFile;
  const auto warm_exits = cs::warm_exits_path_beside(evidence);
  const auto text = fz::as_text(data, size);
  for (const auto& path : {evidence, warm_exits}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  (void)cs::load_route_evidence(evidence, kNow);
  (void)cs::load_warm_exits(warm_exits, kNow);
  check_evidence(text);
  check_warm_exits(text);
  return 0;
}
