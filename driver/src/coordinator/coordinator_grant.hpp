#pragma once

// The published scope's grant: its renewal, bounded by the request's arrival ceiling, with the
// routed selection following it (a fence that came meanwhile takes the route back), and its
// status words with the grant's remaining time, given only while the admission side, every
// namespace, the UDP module and every filter the row names still hold. The grant is the
// store's row; nothing is kept here and nothing waits.

#include <cstdint>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class ScopeGrant {
 public:
  explicit ScopeGrant(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Renews the published scope's grant.
  std::uint32_t gc_refresh(const Egr1& request, const Work& work, std::uint64_t& generation,
                           std::uint64_t& sequence, std::uint32_t& remaining);
  // The published scope's status words and the grant's remaining time.
  std::uint32_t gc_status(const Work& work, std::uint64_t& word_1, std::uint64_t& word_2,
                          std::uint32_t& remaining);

 private:
  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
