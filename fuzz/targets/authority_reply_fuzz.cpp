// The backend's authority-status reply, as the service reads it before comparing the session it
// names: what is read writes back to a text that reads as the same value and writes again to the
// same bytes.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "v1_client_service/authority_exchange.hpp"

namespace fz = quorvan::fuzz;
namespace cs = quorvan::v1_client_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const std::string_view text = fz::as_text(data, size);
  const auto read = cs::read_current_authority(text);
  if (!read) return 0;
  fz::require_within_nesting(text, "CurrentAuthority");
  const std::string written = quorvan::base::json::write_json(*read);
  const auto again = cs::read_current_authority(written);
  fz::require(again.ok(), "a written authority reply does not read back", written);
  fz::require(*again == *read, "a written authority reply reads back different", written);
  fz::require(quorvan::base::json::write_json(*again) == written,
              "an authority reply writes differently the second time", written);
  return 0;
}
