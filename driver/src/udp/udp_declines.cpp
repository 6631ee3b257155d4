#include "udp_declines.hpp"

namespace quorvan::driver {

namespace {

constexpr std::uint64_t kDeclineMs = 2000;

}  // namespace

std::uint32_t UdpDeclines::note(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                                const UdpTuple& tuple, std::uint64_t now,
                                std::uint64_t& scope_backoff_until) {
  Decline* free_record = nullptr;
  Decline* found = nullptr;
  for (auto& d : records_) {
    if (d.scope == 0 || now >= d.until) {
      if (free_record == nullptr) free_record = &d;
    } else if (d.scope == scope && d.endpoint == endpoint && d.flow == flow && d.tuple == tuple) {
      found = &d;
    }
  }
  if (found == nullptr && free_record == nullptr) {
    scope_backoff_until = now + kDeclineMs;
    return kFlagFull;
  }
  Decline& d = found != nullptr ? *found : *free_record;
  d = Decline{scope, endpoint, flow, now + kDeclineMs, tuple};
  return found != nullptr ? kFlagRefreshed : 0;
}

bool UdpDeclines::declined(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                           const UdpTuple& tuple, std::uint64_t now) const {
  for (const Decline& d : records_) {
    if (d.scope == scope && now < d.until && d.endpoint == endpoint && d.tuple == tuple &&
        (d.flow == 0 || d.flow == flow)) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvan::driver
