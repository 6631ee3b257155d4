/*
 * Checks the ring that stores diagnostic events and answers paged queries over them. Events go in
 * through record(), and a query goes in as an encoded request and comes back as an encoded page,
 * which ask() decodes, so the tests cover the wire form as well as the ring. Mode 0 pages over
 * recorded events by sequence, and mode 1 pages over a list of drain slots that the caller
 * supplies. In both, `after` is the last position already seen. A refused query gives a nonzero
 * code and writes nothing.
 */
#include "diagnostics_ring.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvan::driver {
namespace {

const Id16 kDriver{1, 2, 3};
const Id16 kService{4, 5, 6};
const Id16 kSession{7, 8, 9};

Bytes query_record(std::uint64_t after, std::uint32_t limit, std::uint32_t mode) {
  return encode(Eqt2{11, kSession, after, limit, mode});
}

struct Page {
  std::uint32_t refusal = 0;
  Eqr2 reply;
};

// The buffer is filled with 0xEE so that bytes the ring fails to write do not pass for zeros. The
// default output of 4736 bytes is exactly one full page, 128 + 288 * 16. The 77 passed as the
// current time comes back as now_ms.
Page ask(DiagnosticsRing& ring, std::uint64_t after, std::uint32_t limit, std::uint32_t mode = 0,
         std::span<const DrainSlot> slots = {}, std::size_t output = 4736) {
  std::vector<std::uint8_t> buffer(output, 0xEE);
  std::uint32_t written = 0;
  Page page;
  page.refusal = ring.query(query_record(after, limit, mode), 77, slots, buffer, written);
  if (page.refusal != 0) {
    EXPECT_EQ(written, 0u);
    return page;
  }
  auto decoded = decode_eqr2(ByteView(buffer.data(), written));
  EXPECT_TRUE(decoded.ok()) << decoded.error().message;
  if (decoded) page.reply = *decoded;
  return page;
}

std::unique_ptr<DiagnosticsRing> ring_with(std::uint64_t events) {
  auto ring = DiagnosticsRing::create(kDriver, kService);
  for (std::uint64_t i = 1; i <= events; ++i) {
    DiagnosticEvent e;
    e.kind = 5;
    // Scope and sequence move together, so event 60 has scope 1060 and a misplaced entry shows up.
    e.scope = 1000 + i;
    ring->record(e);
  }
  return ring;
}

TEST(DiagnosticsRing, CreationNeedsTwoDistinctIdentities) {
  EXPECT_NE(DiagnosticsRing::create(kDriver, kService), nullptr);
  EXPECT_EQ(DiagnosticsRing::create(kDriver, kDriver), nullptr);
  EXPECT_EQ(DiagnosticsRing::create(Id16{}, kService), nullptr);
}

TEST(DiagnosticsRing, AnOverflowedRingPagesFromItsOldestEvent) {
  auto ring = ring_with(300);
  Page page = ask(*ring, 0, 16);
  ASSERT_EQ(page.refusal, 0u);
  // The ring keeps 256 events: of 300, the 44 oldest are overwritten and 45 to 300 remain. A page
  // of 16 then ends at 60.
  EXPECT_EQ(page.reply.first, 45u);
  EXPECT_EQ(page.reply.last, 300u);
  EXPECT_EQ(page.reply.overwritten, 44u);
  EXPECT_EQ(page.reply.flags, 3u);  // more follow, events were missed
  ASSERT_EQ(page.reply.entries.size(), 16u);
  EXPECT_EQ(page.reply.entries.front().sequence(), 45u);
  EXPECT_EQ(page.reply.entries.back().sequence(), 60u);
  EXPECT_EQ(page.reply.entries.back().scope(), 1060u);
  EXPECT_EQ(page.reply.request_id, 11u);
  EXPECT_EQ(page.reply.session, kSession);
  EXPECT_EQ(page.reply.now_ms, 77u);

  // A cursor on the newest event gives an empty page, while one beyond it is refused.
  Page last = ask(*ring, 300, 16);
  ASSERT_EQ(last.refusal, 0u);
  EXPECT_TRUE(last.reply.entries.empty());
  EXPECT_EQ(last.reply.flags, 0u);
  EXPECT_EQ(ask(*ring, 301, 16).refusal, 1u);
}

// Every byte of an event's entry is the event's: a recorded event comes back whole, under its
// sequence, with only the reserved tail left zero.
TEST(DiagnosticsRing, AnEventComesBackWithEveryField) {
  DiagnosticEntry pattern;
  for (std::size_t i = 8; i < 278; ++i) pattern.bytes[i] = static_cast<std::uint8_t>(i);
  DiagnosticEvent event = pattern.event();
  // 33 and 12 are the highest kind and role accepted. The pattern's own bytes there would be out
  // of range, so the byte comparison below skips 68 to 71 and 78 to 79.
  event.kind = 33;
  event.role = 12;
  auto ring = DiagnosticsRing::create(kDriver, kService);
  ring->record(event);
  Page page = ask(*ring, 0, 16);
  ASSERT_EQ(page.refusal, 0u);
  ASSERT_EQ(page.reply.entries.size(), 1u);
  const DiagnosticEntry& written = page.reply.entries.front();
  EXPECT_EQ(written.sequence(), 1u);
  DiagnosticEvent numbered = event;
  numbered.sequence = 1;  // the ring's, not the producer's
  EXPECT_EQ(written.event(), numbered);
  for (std::size_t i = 8; i < 278; ++i) {
    if ((i < 68 || i >= 72) && (i < 78 || i >= 80)) {
      EXPECT_EQ(written.bytes[i], pattern.bytes[i]) << "byte " << i;
    }
  }
  for (std::size_t i = 278; i < kDiagnosticEntryBytes; ++i) EXPECT_EQ(written.bytes[i], 0) << i;
}

TEST(DiagnosticsRing, TooSmallOutputIsRefusedNotShortened) {
  auto ring = ring_with(16);
  // Room for 15 entries when 16 are due.
  EXPECT_EQ(ask(*ring, 0, 16, 0, {}, 128 + 288 * 15).refusal, 1u);
  Page whole = ask(*ring, 0, 16, 0, {}, 128 + 288 * 16);
  ASSERT_EQ(whole.refusal, 0u);
  EXPECT_EQ(whole.reply.entries.size(), 16u);
  EXPECT_EQ(whole.reply.flags, 0u);
}

TEST(DiagnosticsRing, RefusedEventsTakeNoSequence) {
  auto ring = ring_with(2);
  DiagnosticEvent bad;
  bad.kind = 34;
  ring->record(bad);
  bad.kind = 0;
  ring->record(bad);
  // This kind is valid, so the role alone causes the refusal. The next good event gets sequence 3,
  // directly after the two recorded first.
  bad.kind = 3;
  bad.role = 13;
  ring->record(bad);
  DiagnosticEvent good;
  good.kind = 33;
  good.role = 12;
  ring->record(good);
  Page page = ask(*ring, 0, 16);
  ASSERT_EQ(page.refusal, 0u);
  ASSERT_EQ(page.reply.entries.size(), 3u);
  EXPECT_EQ(page.reply.entries[2].sequence(), 3u);
  EXPECT_EQ(page.reply.entries[2].kind(), 33u);
}

TEST(DiagnosticsRing, DrainSnapshotPagesByCursor) {
  auto ring = ring_with(0);
  // Slots must come in rising cursor order and with a nonzero scope, or the query is refused.
  const std::vector<DrainSlot> out_of_order{{3, 10}, {2, 11}};
  EXPECT_EQ(ask(*ring, 0, 16, 1, out_of_order).refusal, 1u);
  const std::vector<DrainSlot> zero_scope{{3, 0}};
  EXPECT_EQ(ask(*ring, 0, 16, 1, zero_scope).refusal, 1u);
  std::vector<DrainSlot> slots{{2, 20}, {5, 50}, {9, 90}};
  slots[1].pending_tcp = 4;
  slots[1].fenced_at = 123;
  slots[1].udp_io = 6;
  Page page = ask(*ring, 2, 1, 1, slots);
  ASSERT_EQ(page.refusal, 0u);
  ASSERT_EQ(page.reply.entries.size(), 1u);
  const DiagnosticEntry& e = page.reply.entries[0];
  EXPECT_EQ(e.sequence(), 5u);
  EXPECT_EQ(e.kind(), kDrainSlotKind);
  EXPECT_EQ(e.scope(), 50u);
  // Slot fields reuse event fields: pending_tcp appears as pending work, fenced_at as the
  // generation and udp_io as the packet count.
  EXPECT_EQ(e.pending_work(), 4u);
  EXPECT_EQ(e.generation(), 123u);
  EXPECT_EQ(e.packet_count(), 6u);
  // The range describes the whole snapshot, cursors 2 to 9, although the page holds only cursor 5.
  EXPECT_EQ(page.reply.first, 2u);
  EXPECT_EQ(page.reply.last, 9u);
  EXPECT_EQ(page.reply.flags, 1u);  // cursor 9 still follows
  EXPECT_EQ(page.reply.snapshot, 1u);
  EXPECT_EQ(page.reply.slots, 3u);
}

}  // namespace
}  // namespace quorvan::driver
