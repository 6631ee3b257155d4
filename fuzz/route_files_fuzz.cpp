// The development route task's evidence and warm-exit files as it loads them at start: any
// bytes in place of either file must load (a damaged file costs only what it held).

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "v1_client_service/route_files.hpp"

namespace fz = quorvan::fuzz;
namespace cs = quorvan::v1_client_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto evidence = fz::scratch_folder() / cs::kRouteEvidenceFile;
  const auto warm_exits = cs::warm_exits_path_beside(evidence);
  const auto text = fz::as_text(data, size);
  for (const auto& path : {evidence, warm_exits}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  (void)cs::load_route_evidence(evidence, 1'800'000'000);
  (void)cs::load_warm_exits(warm_exits, 1'800'000'000);
  return 0;
}
