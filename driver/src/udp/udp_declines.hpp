#pragma once

// The UDP connects the module left direct, for admission to hear: each decline is kept for 2 s
// by scope, endpoint, flow and tuple; when all 64 records are held, the scope itself is declined
// for 2 s instead. The module's lock guards the table.

#include <array>
#include <cstdint>

#include "udp_tuple.hpp"

namespace quorvan::driver {

class UdpDeclines {
 public:
  static constexpr std::uint32_t kFlagFull = 0x4000000;
  static constexpr std::uint32_t kFlagRefreshed = 0x2000000;

  // Keeps the connect's decline: 0 for a new record, kFlagRefreshed when it renewed one,
  // kFlagFull when no record was free and `scope_backoff_until` took the scope's back-off.
  std::uint32_t note(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                     const UdpTuple& tuple, std::uint64_t now,
                     std::uint64_t& scope_backoff_until);
  // A live decline of the scope's endpoint and tuple, for the flow or for any flow.
  bool declined(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                const UdpTuple& tuple, std::uint64_t now) const;

 private:
  struct Decline {
    std::uint64_t scope = 0;
    std::uint64_t endpoint = 0;
    std::uint64_t flow = 0;
    std::uint64_t until = 0;
    UdpTuple tuple;
  };
  std::array<Decline, 64> records_{};
};

}  // namespace quorvan::driver
