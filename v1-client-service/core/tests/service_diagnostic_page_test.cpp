/*
 * Exercises the journal of service events from both ends: appending, which numbers, expires and
 * overwrites events, and paging, which reads them back by cursor. The paging tests mostly use a
 * buffer filled by hand, while the journal tests go through append_service_event. Both take the
 * current time as an argument, so the tests choose exact ages and never sleep.
 */
#include "v1_client_service/service_diagnostic_page.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;

// Events 1..n recorded one second apart, the last at t0.
ServiceEventBuffer buffer_of(std::uint64_t n) {
  // The events are pushed directly, without append_service_event, so newest has to be set by hand
  // to match. For n = 20, event 1 lies at t0 - 19 s and event 20 at t0.
  ServiceEventBuffer buffer;
  for (std::uint64_t s = 1; s <= n; ++s) {
    api_types::V1Gen2ServiceDiagnosticEvent event;
    event.sequence = s;
    buffer.events.push_back({event, t0 - std::chrono::seconds(n - s)});
  }
  buffer.newest = n;
  return buffer;
}

TEST(ServiceDiagnosticPage, PagesCarryTheirCursors) {
  auto buffer = buffer_of(20);
  auto first = read_service_diagnostic_page(buffer, 0, 16, t0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->events.size(), 16u);
  EXPECT_EQ(first->events.front().sequence, 1u);
  EXPECT_EQ(first->next, 16u);
  EXPECT_EQ(first->oldest, 1u);
  EXPECT_TRUE(first->more);
  EXPECT_FALSE(first->gap);
  // The cursor names the last event already read: after 16 come 17 to 20, four events, and next
  // becomes 20.
  auto rest = read_service_diagnostic_page(buffer, first->next, 16, t0);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->events.size(), 4u);
  EXPECT_EQ(rest->next, 20u);
  EXPECT_FALSE(rest->more);
  auto none = read_service_diagnostic_page(buffer, 20, 1, t0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->next, 20u);
}

TEST(ServiceDiagnosticPage, OldEventsExpireAndLeaveAGap) {
  auto buffer = buffer_of(130);  // events 1..10 are 120 s old or older
  auto page = read_service_diagnostic_page(buffer, 0, 4, t0);
  ASSERT_TRUE(page.ok());
  // Event 10 is exactly 120 s old and counts as expired; event 11, at 119 s, is the oldest kept.
  // Cursor 0 lies before the lost events, hence the gap.
  EXPECT_EQ(page->expired, 10u);
  EXPECT_EQ(page->oldest, 11u);
  EXPECT_TRUE(page->gap);
  EXPECT_EQ(page->events.front().sequence, 11u);
  buffer.events.clear();
  // With no events left, oldest is one past newest: 130 + 1.
  auto empty = read_service_diagnostic_page(buffer, 130, 4, t0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->oldest, 131u);
}

TEST(ServiceDiagnosticPage, CursorAndLimitBounds) {
  auto buffer = buffer_of(5);
  // The limit must lie in 1 to 16, and the cursor may not pass newest, here 5. A cursor equal to
  // newest is valid and has nothing to read.
  for (auto [cursor, limit] :
       {std::pair<std::uint64_t, std::uint32_t>{0, 0}, {0, 17}, {6, 1}, {~0ULL, 1}}) {
    auto page = read_service_diagnostic_page(buffer, cursor, limit, t0);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, "diagnostic cursor/bound");
  }
  EXPECT_TRUE(read_service_diagnostic_page(buffer, 5, 16, t0).ok());
}

TEST(ServiceEventJournal, KeepsTheNewest256AndCountsWhatItOverwrote) {
  ServiceEventBuffer journal;
  journal.base = t0;
  for (int i = 0; i < 300; ++i) {
    api_types::V1Gen2ServiceDiagnosticEvent event;
    event.kind = "native_udp_read";
    append_service_event(journal, event, t0 + std::chrono::milliseconds(i));
  }
  // Of 300 events the last 256 stay, 45 to 300, and 44 are overwritten. Cursor 10 falls among the
  // lost ones, so the page starts at 45. That event was appended with i = 44, so its elapsed time
  // from base is 44 ms.
  auto page = read_service_diagnostic_page(journal, 10, 16, t0 + 1s);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->oldest, 45u);
  EXPECT_EQ(page->newest, 300u);
  EXPECT_EQ(page->overwritten, 44u);
  EXPECT_TRUE(page->gap);
  EXPECT_TRUE(page->more);
  ASSERT_EQ(page->events.size(), 16u);
  EXPECT_EQ(page->events.front().sequence, 45u);
  EXPECT_EQ(page->events.front().elapsed_ms, 44u);
  EXPECT_EQ(page->events.front().kind, "native_udp_read");
}

TEST(ServiceEventJournal, AnAppendExpiresEventsOfTwoMinutes) {
  ServiceEventBuffer journal;
  append_service_event(journal, {}, t0);
  append_service_event(journal, {}, t0 + 119s);
  EXPECT_EQ(journal.expired, 0u);
  append_service_event(journal, {}, t0 + 120s);
  EXPECT_EQ(journal.expired, 1u);
  ASSERT_EQ(journal.events.size(), 2u);
  EXPECT_EQ(journal.events.front().event.sequence, 2u);
}

TEST(ServiceEventJournal, SpentSequenceNumbersKeepNothingMore) {
  ServiceEventBuffer journal;
  // Two below the largest 64-bit value. The first append takes the last usable number, max - 1;
  // the second would need max, so it is dropped, sets saturated and leaves newest alone.
  journal.newest = 0xFFFF'FFFF'FFFF'FFFDull;
  append_service_event(journal, {}, t0);
  EXPECT_FALSE(journal.saturated);
  EXPECT_EQ(journal.events.back().event.sequence, 0xFFFF'FFFF'FFFF'FFFEull);
  append_service_event(journal, {}, t0);
  EXPECT_TRUE(journal.saturated);
  EXPECT_EQ(journal.events.size(), 1u);
  EXPECT_EQ(journal.newest, 0xFFFF'FFFF'FFFF'FFFEull);
}

TEST(ServiceEventJournal, ItsExpiredCountSaturates) {
  ServiceEventBuffer journal;
  // Only one more can be counted, yet three events expire below. The count stops at max instead of
  // wrapping, and discarding a further event does not move it either.
  journal.expired = std::numeric_limits<std::uint64_t>::max() - 1;
  for (int i = 0; i < 3; ++i) append_service_event(journal, {}, t0);
  expire_service_events(journal, t0 + 1h);
  EXPECT_EQ(journal.expired, std::numeric_limits<std::uint64_t>::max());
  append_service_event(journal, {}, t0 + 1h);
  discard_service_events(journal);
  EXPECT_TRUE(journal.events.empty());
  EXPECT_EQ(journal.expired, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quorvan::v1_client_service
