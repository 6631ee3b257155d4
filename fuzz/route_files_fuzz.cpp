// The development route task's evidence and warm-exit files as it loads them at start: any
// bytes in place of either file must load (a damaged file costs only what it held).

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "testing/approved_configuration_fixture.hpp"
#include "v1_client_service/route_files.hpp"

namespace fz = quorvan::fuzz;
namespace cs = quorvan::v1_client_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quorvan::testing::TempDir folder;
  const auto evidence = folder.path() / cs::kRouteEvidenceFile;
  const auto text = fz::as_text(data, size);
  std::ofstream(evidence, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  std::filesystem::copy_file(evidence, cs::warm_exits_path_beside(evidence),
                             std::filesystem::copy_options::overwrite_existing);
  constexpr std::int64_t kNow = 1'800'000'000;
  (void)cs::load_route_evidence(evidence, kNow);
  (void)cs::load_warm_exits(cs::warm_exits_path_beside(evidence), kNow);
  (void)cs::read_evidence_store(text, kNow);
  (void)cs::read_warm_exits(text, kNow);
  return 0;
}
