/*
 * Exercises the bookkeeping of RelayFlowTable: which flow ids it admits, how many, which ended
 * flows still owe the relay a reset, and when a flow first sent to an address. Streams and
 * datagram flows share one id space, and closing an id retires it for good. The flag given to
 * close_flow decides whether a reset is owed, and an owed reset stays listed until reset_sent is
 * called for it.
 */
#include "v1_data_plane/relays/relay_flow_table.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_data_plane {
namespace {

const char* kRefused = "flow ID reused or flow limit reached";

std::string admit(RelayFlowTable& table, std::uint64_t id) {
  auto r = table.admit_stream(id, StreamFlow{});
  return r.ok() ? "ok" : r.error().message;
}

TEST(RelayFlowTable, AnIdInUseOrEverRetiredIsNeverAdmittedAgain) {
  RelayFlowTable table;
  // Id 0 is refused even by an empty table.
  EXPECT_EQ(admit(table, 0), kRefused);
  EXPECT_EQ(admit(table, 5), "ok");
  EXPECT_EQ(admit(table, 5), kRefused);
  ASSERT_TRUE(table.admit_datagram_flow(6));
  EXPECT_EQ(admit(table, 6), kRefused);
  EXPECT_FALSE(table.admit_datagram_flow(5));  // a stream's id
  EXPECT_TRUE(table.close_flow(5, true));
  EXPECT_EQ(admit(table, 5), kRefused);
  EXPECT_FALSE(table.admit_datagram_flow(5));
  EXPECT_FALSE(table.close_flow(5, true));  // already ended
  EXPECT_EQ(table.pending_resets(128), (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(table.close_flow(6, false));  // the relay ended it: no notice owed
  EXPECT_EQ(table.pending_resets(128), (std::vector<std::uint64_t>{5}));
  // Flow 6, closed without a notice, now joins the list, while 5, already owed, is not listed
  // twice.
  table.owe_resets_for_retired();
  EXPECT_EQ(table.pending_resets(128), (std::vector<std::uint64_t>{5, 6}));
}

TEST(RelayFlowTable, Limits) {
  RelayFlowTable table;
  for (std::uint64_t id = 1; id <= kMaxStreamFlows; ++id) ASSERT_EQ(admit(table, id), "ok");
  // Id 1000 has not been used, so the refusal comes from the limit and not from reuse.
  EXPECT_EQ(admit(table, 1000), kRefused);  // the 257th
  for (std::uint64_t id = 2000; id < 2000 + kMaxDatagramFlows; ++id) {
    ASSERT_TRUE(table.admit_datagram_flow(id));
  }
  EXPECT_FALSE(table.admit_datagram_flow(5000));  // the 129th id is dropped
  EXPECT_TRUE(table.admit_datagram_flow(2000));   // a known id still passes

  RelayFlowTable retired_out;
  for (std::uint64_t id = 1; id <= kMaxRetiredFlows; ++id) {
    ASSERT_EQ(admit(retired_out, id), "ok");
    // Closing each flow before the next is admitted keeps the count of open streams at one, so
    // only the retired ids can cause the refusal below.
    ASSERT_TRUE(retired_out.close_flow(id, false));
  }
  EXPECT_EQ(admit(retired_out, kMaxRetiredFlows + 1), kRefused);
}

TEST(RelayFlowTable, PendingResetsAreFlushedInBatches) {
  RelayFlowTable table;
  for (std::uint64_t id = 1; id <= 300; ++id) {
    ASSERT_EQ(admit(table, id), "ok");
    ASSERT_TRUE(table.close_flow(id, true));
  }
  const auto batch = table.pending_resets(128);
  ASSERT_EQ(batch.size(), 128u);
  // Listing takes nothing off; reset_sent does, which leaves 300 - 128 = 172.
  for (auto id : batch) table.reset_sent(id);
  EXPECT_EQ(table.pending_resets(1000).size(), 172u);
}

TEST(RelayFlowTable, FirstSendRecordsUseTheCanonicalAddress) {
  RelayFlowTable table;
  std::array<std::uint8_t, 16> mapped{};
  // Bytes 10 and 11 set to 0xFF mark an IPv4-mapped address, and the last four bytes are 192, 0,
  // 0, 7.
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  mapped[12] = 192;
  mapped[15] = 7;
  const auto v6_mapped = api_types::SocketAddress::ipv6(mapped, 53);
  const auto v4 = api_types::SocketAddress::ipv4({192, 0, 0, 7}, 53);
  EXPECT_EQ(canonical_address(v6_mapped), v4);
  const auto t = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
  // Noted under the mapped form and looked up under the plain one: both must lead to the same
  // record.
  table.note_first_send(9, v6_mapped, t, 2);
  auto* record = table.first_send(9, v4);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->sent_at, t);
  EXPECT_EQ(record->generation, 2u);
  EXPECT_EQ(table.first_send(10, v4), nullptr);
  table.note_first_send(9, v4, t + std::chrono::seconds(1), 3);  // kept: the first send decides
  EXPECT_EQ(table.first_send(9, v4)->generation, 2u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
