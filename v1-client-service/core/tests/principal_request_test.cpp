// A principal's key is the SHA-256 of its caller's SID with the caller's logon id, however often
// and in whatever order callers come back, and whichever thread asks.
#include "v1_client_service/principal_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/security/crypto.hpp"

namespace quorvan::v1_client_service {
namespace {

CallerIdentity caller_of(std::vector<std::uint8_t> sid, std::uint64_t logon) {
  CallerIdentity caller;
  caller.sid = std::move(sid);
  caller.logon_id = logon;
  return caller;
}

// More callers than are kept, each back again after the others (so after its digest was
// replaced), SIDs that differ only in their last byte or their length, and an empty one.
TEST(AccountRouteKey, IsTheDigestOfTheCallersSidWithItsLogonWhateverCameBefore) {
  std::vector<std::vector<std::uint8_t>> sids{{}, {1}, {1, 0}};
  for (std::uint8_t last = 0; last < 20; ++last) {
    sids.push_back({1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7, 7, 7, 7, last});
  }
  const auto check_all = [&] {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < sids.size(); ++i) {
        // Each caller twice in a row, then in the turn of the others.
        const auto& sid = sids[(i * 7 + static_cast<std::size_t>(round)) % sids.size()];
        for (std::uint64_t logon : {std::uint64_t{1}, std::uint64_t{0x1234567890}}) {
          const auto key = account_route_key(caller_of(sid, logon));
          ASSERT_EQ(key.digest, platform::sha256(sid)) << "round " << round << " caller " << i;
          ASSERT_EQ(key.logon_id, logon);
        }
      }
    }
  };
  check_all();
  std::thread other(check_all);
  other.join();
}

}  // namespace
}  // namespace quorvan::v1_client_service
