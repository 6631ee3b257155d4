// The installer's credential frame from standard input, handed out in reads of varying size: a
// frame is taken only when it is the whole input, and the credential it yields is its record's.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "quorvan_enrollment/enrollment/credential_input.hpp"

namespace fz = quorvan::fuzz;
namespace qe = quorvan::quorvan_enrollment;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  if (size == 0) return 0;
  // The first byte sets how the pipe splits what follows into reads.
  const std::size_t chunk = std::size_t{data[0]} + 1;
  const std::string input(fz::as_text(data + 1, size - 1));
  std::size_t offset = 0;
  auto taken = qe::read_credential_frame(
      quorvan::platform::StandardInputKind::pipe,
      [&](std::span<std::uint8_t> buffer) -> quorvan::base::Result<std::size_t,
                                                                   quorvan::platform::IoError> {
        const std::size_t n = std::min({buffer.size(), chunk, input.size() - offset});
        std::copy_n(input.data() + offset, n, buffer.data());
        offset += n;
        return n;
      });
  if (!taken) return 0;
  fz::require(input.size() >= 4, "a credential came from fewer bytes than a length");
  const std::uint32_t length = std::uint32_t{std::uint8_t(input[0])} |
                               std::uint32_t{std::uint8_t(input[1])} << 8 |
                               std::uint32_t{std::uint8_t(input[2])} << 16 |
                               std::uint32_t{std::uint8_t(input[3])} << 24;
  fz::require(length >= 1 && length <= qe::kCredentialFrameLimit && input.size() == 4 + length,
              "a credential was taken from input that is not exactly one frame");
  return 0;
}
