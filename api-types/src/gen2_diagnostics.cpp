#include "api_types/gen2_diagnostics.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvan::api_types {
namespace {

template <class Bytes>
bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_valid_gen2_diagnostic_request(const V1Gen2DiagnosticRequest& request) {
  constexpr std::uint64_t kNoCursor = std::numeric_limits<std::uint64_t>::max();
  if (request.selection_revision == 0 || request.scope == 0) return false;
  if (all_zero(request.application)) return false;
  if (request.limit < 1 || request.limit > 16) return false;
  if (request.native_after == kNoCursor || request.service_after == kNoCursor) return false;
  if (!request.driver_epoch) return request.native_after == 0 && request.service_after == 0;
  return !all_zero(*request.driver_epoch);
}

}  // namespace quorvan::api_types
