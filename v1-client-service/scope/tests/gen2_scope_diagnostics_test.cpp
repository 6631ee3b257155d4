/*
 * Tests the diagnostic path from the driver's raw replies to the page a client receives. A
 * scripted device answers the requests, so each test can alter one detail of a valid reply and see
 * the whole reply refused. Reads of the driver come in two modes, the running event log and a
 * snapshot of draining slots, and go through a gate that limits how many run at once. Decoded
 * records are then filtered to one scope, which its owner can still look up for 120 seconds after
 * its stop. The controller's wait queue keeps retired scopes readable for that time and empties
 * their journals afterwards.
 */
#include "v1_client_service/gen2_scope_diagnostics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/diagnostic_device.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/native_diagnostic_record.hpp"
#include "v1_client_service/native_observation_permit.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace vc = v1_gen2_control;
namespace asio = boost::asio;

// Returns null both when the record is no object and when the key is absent, so callers have to
// check before they dereference.
const base::json::Tree* member(const base::json::Tree& record, std::string_view key) {
  const auto* object = record.as_object();
  return object ? object->find(key) : nullptr;
}
bool holds(const base::json::Tree& record, std::string_view key, std::uint64_t value) {
  const auto* found = member(record, key);
  return found && *found == base::json::Tree::of_unsigned(value);
}

using testing_support::DiagnosticRig;
using testing_support::drain_slot;
using testing_support::entry;
using testing_support::filled;
using testing_support::kDriver;
using testing_support::page_answer;
using testing_support::snapshot_answers;

std::vector<driver::DiagnosticEntry> slots_at(const std::vector<std::uint64_t>& cursors) {
  std::vector<driver::DiagnosticEntry> out;
  // The scope number is the cursor plus 100, which lets the tests tell the two apart: slot 7
  // belongs to scope 107.
  for (auto cursor : cursors) out.push_back(drain_slot(cursor, 100 + cursor));
  return out;
}

TEST(NativeDiagnosticPage, ThePageFollowsTheLogsRules) {
  DiagnosticRig rig({page_answer(300)});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  // With 300 records written and 256 kept, the oldest is 300 - 256 + 1 = 45 and 44 are
  // overwritten. A cursor of 10 wants record 11, which is lost, so a gap is told and the page
  // starts at 45; four records end at 48, well before 300, so more is told.
  auto page = read_native_diagnostic_page(*rig.native, 10, 4);
  ASSERT_TRUE(page.ok()) << page.error().text;
  EXPECT_EQ(page->driver_epoch, kDriver);
  EXPECT_EQ(page->oldest, 45u);
  EXPECT_EQ(page->overwritten, 44u);
  EXPECT_TRUE(page->gap);
  EXPECT_TRUE(page->more);
  ASSERT_EQ(page->records.size(), 4u);
  EXPECT_EQ(page->records.front().sequence(), 45u);
  EXPECT_EQ(page->native_sample_ms, 5000u);
  // The log keeps the last 256 records.
  for (const auto& [newest, oldest] :
       {std::pair<std::uint64_t, std::uint64_t>{4, 1}, {256, 1}, {257, 2}}) {
    DiagnosticRig window({page_answer(newest)});
    ASSERT_TRUE(window.failure.empty()) << window.failure;
    // Cursor 0 asks from the start, so the first record has to be the oldest one kept: with 257
    // written, that is 257 - 256 + 1 = 2.
    auto kept = read_native_diagnostic_page(*window.native, 0, 16);
    ASSERT_TRUE(kept.ok()) << newest;
    EXPECT_EQ(kept->oldest, oldest) << newest;
    ASSERT_FALSE(kept->records.empty()) << newest;
    EXPECT_EQ(kept->records.front().sequence(), oldest) << newest;
  }
  const auto inputs = rig.device->inputs();
  // One read is one request. The cursor goes out as asked, though the reply starts later, and mode
  // 0 selects the log rather than the snapshot.
  ASSERT_EQ(inputs.size(), 1u);
  auto sent = driver::decode_eqt2(inputs[0]);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->after, 10u);
  EXPECT_EQ(sent->limit, 4u);
  EXPECT_EQ(sent->mode, 0u);
}

TEST(NativeDiagnosticPage, AnyBrokenRuleRefusesTheWholePage) {
  const struct {
    const char* what;
    std::uint64_t newest;
    std::uint64_t after;
    // Each edit spoils one detail of an otherwise valid reply. With 20 records, cursor 0 and limit
    // 4, the valid page holds records 1 to 4 and tells more. In flags, bit 1 tells more, bit 2 a
    // gap and bit 4 a saturated sequence; other bits are refused. With cursor 17 only 18 to 20
    // remain, so an added record 21 lies past the newest.
    std::function<void(driver::Eqr2&)> edit;
  } cases[] = {
      {"other request", 20, 0, [](auto& r) { r.request_id += 1; }},
      {"other session", 20, 0, [](auto& r) { r.session[0] ^= 1; }},
      {"other driver", 20, 0, [](auto& r) { r.driver[0] ^= 1; }},
      {"other service", 20, 0, [](auto& r) { r.service = {}; }},
      {"other cursor", 20, 0, [](auto& r) { r.after = 1; }},
      {"newest below the cursor", 20, 5, [](auto& r) { r.last = 4; }},
      {"oldest of another window", 20, 0, [](auto& r) { r.first = 2; }},
      {"overwritten count", 300, 0, [](auto& r) { r.overwritten = 0; }},
      {"a record skipped", 20, 0, [](auto& r) { r.entries[1] = entry(9, 11); }},
      {"a record missing", 20, 0, [](auto& r) { r.entries.pop_back(); }},
      {"a record too many", 20, 17, [](auto& r) { r.entries.push_back(entry(21, 11)); }},
      {"more not told", 20, 0, [](auto& r) { r.flags = 0; }},
      {"gap not told", 300, 0, [](auto& r) { r.flags &= ~2u; }},
      {"saturated below the last sequence", 20, 0, [](auto& r) { r.flags |= 4; }},
      {"an unknown flag", 20, 0, [](auto& r) { r.flags |= 8; }},
      {"a drain snapshot", 20, 0, [](auto& r) { r.snapshot = 1; }},
      {"no last sequence", std::numeric_limits<std::uint64_t>::max(), 0, {}},
      {"an event of kind 0", 20, 0, [](auto& r) { r.entries[2].bytes[78] = 0; }},
      {"an event of kind 34", 20, 0, [](auto& r) { r.entries[2].bytes[78] = 34; }},
      {"an event of role 13", 20, 0, [](auto& r) { r.entries[0].bytes[68] = 13; }},
      {"a tail byte set", 20, 0, [](auto& r) { r.entries[3].bytes[280] = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiagnosticRig rig({page_answer(c.newest, c.edit)});
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto page = read_native_diagnostic_page(*rig.native, c.after, 4);
    ASSERT_FALSE(page.ok());
    // Every broken rule ends in the same error, so a caller cannot tell from it which check
    // failed.
    EXPECT_EQ(page.error(), vc::native_redemption_error());
  }
  // An empty log, and a cursor at the newest record, are pages without records.
  for (std::uint64_t newest : {0u, 20u}) {
    DiagnosticRig rig({page_answer(newest)});
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto page = read_native_diagnostic_page(*rig.native, newest, 4);
    ASSERT_TRUE(page.ok()) << page.error().text;
    EXPECT_TRUE(page->records.empty());
    EXPECT_FALSE(page->more);
  }
}

TEST(NativeDiagnosticPage, AnEventOfTheLastKindAndRoleIsKeptAndAFailedReadIsRefused) {
  DiagnosticRig rig({page_answer(20,
                                 [](auto& r) {
                                   // These are the outermost values accepted: kind 34 and role 13
                                   // are refused in the test above. Byte 277 is the second byte of
                                   // redirect_port, the last field of an entry, so it may be set,
                                   // while byte 280 behind it may not.
                                   r.entries[0].bytes[78] = 33;
                                   r.entries[0].bytes[68] = 12;
                                   r.entries[0].bytes[277] = 0xFF;
                                 }),
                     testing::status_answer(driver::native_code(driver::function::kDiagnostics),
                                            0xC0000001u)});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  auto page = read_native_diagnostic_page(*rig.native, 0, 4);
  ASSERT_TRUE(page.ok()) << page.error().text;
  EXPECT_EQ(page->records.front().kind(), 33u);
  // Whatever the dispatch met, the caller hears only that the log was not to be had.
  auto failed = read_native_diagnostic_page(*rig.native, 0, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), vc::native_redemption_error());
}

TEST(NativeDiagnosticPage, ALimitOutsideOneToSixteenSendsNothing) {
  // No answer is scripted, and the empty input list at the end proves that the limit is checked
  // before anything is sent.
  DiagnosticRig rig({});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  for (std::uint32_t limit : {0u, 17u}) {
    auto page = read_native_diagnostic_page(*rig.native, 0, limit);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), vc::native_redemption_error());
  }
  EXPECT_TRUE(rig.device->inputs().empty());
}

// Runs `body` on a strand of its own until it ends.
void run_on_strand(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), body(), asio::detached);
  // run() returns once the coroutine has ended, so body and what it captured stay alive for as
  // long as the coroutine uses them.
  io.run();
}

TEST(NativeDiagnosticRead, ThePermitIsWaitedForAndGivenBack) {
  DiagnosticRig rig({page_answer(3)});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  // A gate with a single permit, taken at once, so that the first wait below has nothing to get.
  auto gate = std::make_shared<NativeObservationGate>(1);
  ASSERT_TRUE(gate->acquire().ok());
  run_on_strand([&]() -> asio::awaitable<void> {
    // The only permit is held: the wait ends at its deadline.
    auto busy = co_await acquire_native_observation_permit(gate, base::Clock::now() + 50ms);
    EXPECT_FALSE(busy.ok());
    if (!busy) {
      EXPECT_EQ(busy.error().message, "deadline has elapsed");
    }
    // Gives back the permit taken outside the coroutine; without this the second wait would time
    // out like the first.
    gate->release();
    auto permit = co_await acquire_native_observation_permit(gate, base::Clock::now() + 50ms);
    EXPECT_TRUE(permit.ok());
    if (!permit) co_return;
    // The read holds it; it is given back when the read ends.
    auto read = run_native_diagnostic_read(std::move(permit).value(), *rig.native, 0, 4);
    EXPECT_TRUE(read.ok());
    if (read) {
      EXPECT_EQ(read->records.size(), 3u);
    }
  });
  EXPECT_TRUE(gate->acquire().ok());  // given back
  gate->release();
  // A wait that starts after the stop is refused with its own message, different from the one for
  // a deadline and the one for a wait already queued.
  gate->stop();
  run_on_strand([&]() -> asio::awaitable<void> {
    auto stopped = co_await acquire_native_observation_permit(gate, base::Clock::now() + 50ms);
    EXPECT_FALSE(stopped.ok());
    if (!stopped) {
      EXPECT_EQ(stopped.error().message, "native observations stopped");
    }
  });
  // Only the read that held a permit reached the device; the two refused waits sent nothing.
  EXPECT_EQ(rig.device->inputs().size(), 1u);
}

TEST(NativeDiagnosticRead, AWaitThatSeesTheScheduleStopFailsAndTakesNoPermit) {
  auto gate = std::make_shared<NativeObservationGate>(1);
  ASSERT_TRUE(gate->acquire().ok());
  std::optional<std::string> refusal;
  asio::io_context io;
  // Named: the coroutine's captures live in the lambda, which must outlive it.
  auto waiter = [&]() -> asio::awaitable<void> {
    // The deadline is far beyond the stop at 20 ms, so the elapsed time below tells which of the
    // two ended the wait.
    auto queued = co_await acquire_native_observation_permit(gate, base::Clock::now() + 5s);
    if (!queued) refusal = queued.error().message;
  };
  asio::co_spawn(asio::make_strand(io), waiter(), asio::detached);
  // The waiter is queued behind the held permit; the stop, and then the release, wake it.
  asio::steady_timer later(io, 20ms);
  later.async_wait([&](auto) {
    // The stop comes first, so the gate is already stopped when the permit falls free and the
    // waiter cannot take it as an ordinary grant.
    gate->stop();
    gate->release();
  });
  const auto started = base::Clock::now();
  io.run();
  // Well under the 5 second deadline, so the wait was woken and did not simply time out.
  EXPECT_LT(base::Clock::now() - started, 2s);
  EXPECT_EQ(refusal, std::optional<std::string>("native observations stopped while queued"));
  // The permit count is as it was before the wait: the released permit is free, no more.
  EXPECT_FALSE(gate->acquire().ok());  // stopped
  // The deadline is already now, so this does not wait: it reports that the permit is free
  // although the gate refuses to hand it out.
  EXPECT_TRUE(gate->wait_one_free(base::Clock::now()));
}

// Every field of the driver's event, each with a value no other field has, so a field read from
// the wrong place, or not at all, shows.
driver::DiagnosticEvent every_field_event() {
  driver::DiagnosticEvent e;
  // In the integer fields the low byte repeats the low byte of the field's offset in an entry, and
  // the leading digits count up from field to field. The scope ends in 0x10 for offset 16 and the
  // role in 0x44 for offset 68, so a wrong value in a failure shows where it was read.
  e.native_ms = 0x0101000000000008;
  e.scope = 0x0202000000000010;
  e.candidate = 0x0303000000000018;
  e.endpoint = 0x0404000000000020;
  e.flow = 0x0505000000000028;
  e.filter = 0x0606000000000030;
  e.generation = 0x0707000000000038;
  e.metadata = 0x08000040;
  e.role = 0x09000044;
  e.callout = 0x0A000048;
  e.layer = 0x0B4C;
  e.kind = 0x0C4E;
  e.status = 0x0D000050;
  e.action_before = 0x0E000054;
  e.action_after = 0x0F000058;
  e.rights_before = 0x1000005C;
  e.rights_after = 0x11000060;
  e.detail = 0x12000064;
  e.pending_work = 0x13000068;
  e.callbacks = 0x1400006C;
  e.flows = 0x15000070;
  e.streams = 0x16000074;
  e.endpoint_sequence = 0x1717000000000078;
  e.flow_sequence = 0x1818000000000080;
  e.capture_sequence = 0x1919000000000088;
  e.compartment = 0x1A000090;
  e.interface_index = 0x1B000094;
  e.subinterface_index = 0x1C000098;
  e.payload_bytes = 0x1D00009C;
  e.local = filled<16>(0xA0);
  e.remote = filled<16>(0xB0);
  e.physical_exit = filled<16>(0xC0);
  e.policy = 0x1E1E0000000000D0;
  e.target_index = 0x1F0000D8;
  e.target_flags = 0x200000DC;
  e.local_port = 0x21E0;
  e.remote_port = 0x22E2;
  e.operation = 0x230000E4;
  e.work_generation = 0x24240000000000E8;
  e.request = 0x25250000000000F0;
  e.packet_count = 0x260000F8;
  e.observation_flags = 0x270000FC;
  e.family = 0x28000100;
  e.redirect_remote = filled<16>(0xD0);
  e.redirect_port = 0x2914;
  return e;
}

base::json::Tree address_json(std::uint8_t fill) {
  // Addresses appear in a record as arrays of sixteen numbers, not as text.
  base::json::Tree out = base::json::Tree::array();
  for (int i = 0; i < 16; ++i) out.push_back(base::json::Tree::of_unsigned(fill));
  return out;
}

// Slots 3 and 7 of a snapshot of two: one page without more; twenty slots: sixteen and more.
TEST(NativeDrainSnapshot, TheSnapshotFollowsItsRules) {
  DiagnosticRig rig(snapshot_answers(slots_at({3, 7})));
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  auto snapshot = read_native_drain_snapshot(*rig.native, 0, 16);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().text;
  EXPECT_EQ(snapshot->driver_epoch, kDriver);
  // First and last are slot cursors, not positions: two slots at 3 and 7 give first 3, last 7 and
  // a count of 2.
  EXPECT_EQ(snapshot->first, 3u);
  EXPECT_EQ(snapshot->last, 7u);
  EXPECT_EQ(snapshot->slots, 2u);
  EXPECT_FALSE(snapshot->more);
  ASSERT_EQ(snapshot->entries.size(), 2u);
  EXPECT_EQ(snapshot->entries[1].scope(), 107u);
  const auto inputs = rig.device->inputs();
  ASSERT_EQ(inputs.size(), 2u) << "the status, then the snapshot";
  // The first input is the status request that asks what the driver offers, so the snapshot
  // request is the second; mode 1 tells it from a read of the log.
  auto sent = driver::decode_eqt2(inputs[1]);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->mode, 1u);
  EXPECT_EQ(sent->after, 0u);
  EXPECT_EQ(sent->limit, 16u);

  std::vector<std::uint64_t> twenty;
  for (std::uint64_t c = 1; c <= 20; ++c) twenty.push_back(c);
  DiagnosticRig paged(snapshot_answers(slots_at(twenty)));
  ASSERT_TRUE(paged.failure.empty()) << paged.failure;
  auto first = read_native_drain_snapshot(*paged.native, 0, 16);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_TRUE(first->more);
  // Slots are numbered from 1 here, so a full page of sixteen ends at cursor 16, and the last slot
  // at 20 is the reason for more.
  EXPECT_EQ(first->entries.back().sequence(), 16u);
  // A cursor at the last slot: no entry, nothing more.
  DiagnosticRig end(snapshot_answers(slots_at({3, 7})));
  ASSERT_TRUE(end.failure.empty()) << end.failure;
  // The cursor excludes the slot it names: 7 is the last one, so nothing is left and the empty
  // page is valid.
  auto none = read_native_drain_snapshot(*end.native, 7, 16);
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_TRUE(none->entries.empty());
}

TEST(NativeDrainSnapshot, AnyBrokenRuleRefusesTheWholeSnapshot) {
  const struct {
    const char* what;
    std::uint64_t after;
    // The valid reply has slots 3 and 7, so first is 3, last is 7 and slots is 2. Edits contradict
    // that: a single slot cannot have two different end cursors, and a page ending at 3 with no
    // more told has not reached 7. With cursor 3 only slot 7 remains, so replacing it with slot 3
    // gives a cursor that does not rise. Bit 1 of flags tells more, which two entries under a
    // limit of 16 cannot justify.
    std::function<void(driver::Eqr2&)> edit;
  } cases[] = {
      {"the first slot skipped", 0, [](auto& r) { r.entries[0] = drain_slot(4, 104); }},
      {"a byte a slot does not use", 0, [](auto& r) { r.entries[0].bytes[120] = 1; }},
      {"a byte at the slot's end", 0, [](auto& r) { r.entries[1].bytes[287] = 1; }},
      {"another kind", 0, [](auto& r) { r.entries[0].bytes[78] = 7; }},
      {"no scope", 0, [](auto& r) { r.entries[1] = drain_slot(7, 0); }},
      {"cursors not rising", 3, [](auto& r) { r.entries[0] = drain_slot(3, 103); }},
      {"a cursor beyond the last", 0, [](auto& r) { r.last = 5; }},
      {"more told of a page not full", 0, [](auto& r) { r.flags = 1; }},
      {"an unknown flag", 0, [](auto& r) { r.flags = 2; }},
      {"overwritten slots", 0, [](auto& r) { r.overwritten = 1; }},
      {"not a snapshot", 0, [](auto& r) { r.snapshot = 0; }},
      {"fewer slots than entries", 0, [](auto& r) { r.slots = 1; }},
      {"one slot between two cursors", 0,
       [](auto& r) {
         r.slots = 1;
         r.entries.pop_back();
       }},
      {"first above last", 0, [](auto& r) { r.first = 8; }},
      {"a last slot beyond 64", 0, [](auto& r) { r.last = 65; }},
      {"the last slot not reached", 0, [](auto& r) { r.entries.pop_back(); }},
      {"other cursor", 0, [](auto& r) { r.after = 1; }},
      {"other driver", 0, [](auto& r) { r.driver[0] ^= 1; }},
      {"the driver named as the service", 0, [](auto& r) { r.service = r.driver; }},
      {"slots told of an empty page below the last", 3, [](auto& r) { r.entries.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiagnosticRig rig(snapshot_answers(slots_at({3, 7}), c.edit));
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto snapshot = read_native_drain_snapshot(*rig.native, c.after, 16);
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error(), vc::native_redemption_error());
  }
}

TEST(NativeDrainSnapshot, OnlyADriverOfferingItIsAskedAndOnlyWithinItsBounds) {
  // Only bit 0x80000 is cleared from the capability word, and that is enough for the read to be
  // refused as unsupported, a kind of its own, so that a driver without the snapshot is not taken
  // for one that answered badly.
  DiagnosticRig rig({testing_support::capability_answer(0xFE001 & ~0x80000u)});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  auto refused = read_native_drain_snapshot(*rig.native, 0, 16);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, vc::IoErrorKind::unsupported);
  // Slot cursors end at 64 and a page takes 1 to 16 entries, so each pair lies just outside one
  // bound. The error is not "unsupported", although this driver lacks the snapshot: the bounds are
  // checked before the driver is asked.
  for (const auto& [after, limit] :
       {std::pair<std::uint64_t, std::uint32_t>{65, 16}, {0, 0}, {0, 17}}) {
    auto outside = read_native_drain_snapshot(*rig.native, after, limit);
    ASSERT_FALSE(outside.ok()) << after << " " << limit;
    EXPECT_EQ(outside.error(), vc::native_redemption_error());
  }
  EXPECT_EQ(rig.device->inputs().size(), 1u) << "only the status was asked";
}

TEST(ScopeDrainSample, TheScopesSlotGivesItsAgesStepAndCounters) {
  // Slot 2 of the snapshot: a step begun at 1000 ms, fenced at 2000 ms, the driver at 5000 ms.
  DiagnosticRig rig(snapshot_answers(slots_at({1, 2, 3})));
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  // Scope 102 owns slot 2, neither the first nor the last, so a sample that took the wrong entry
  // would show.
  auto sample = sample_scope_drain(*rig.native, 102);
  ASSERT_TRUE(sample.ok()) << sample.error().text;
  ASSERT_TRUE(sample->has_value());
  const ScopeDrainSample& s = **sample;
  // The ages are differences on the driver's own clock: 5000 - 1000 = 4000 ms for the step and
  // 5000 - 2000 = 3000 ms for the fence.
  EXPECT_EQ(s.step_age, 4000ms);
  EXPECT_EQ(s.fence_age, 3000ms);
  EXPECT_EQ(s.step, 4u);
  EXPECT_EQ(s.pending_tcp, 2u);
  EXPECT_EQ(s.pending_udp, 6u);
  // One detail word is split into a high part, a single bit and a low part; the entry further down
  // sets the word to 0 and finds the bit cleared.
  EXPECT_EQ(s.detail_high, 0xABCDu);
  EXPECT_TRUE(s.detail_bit9);
  EXPECT_EQ(s.detail_low, 0xEFu);

  // No fence time, a step time after the driver's now, and counters beyond 32 bits.
  std::vector<driver::DiagnosticEntry> odd{drain_slot(1, 9, [](driver::DiagnosticEvent& e) {
    // A slot reuses the fields of an event: generation holds the fence time, where 0 means there
    // is none, and native_ms holds the time the step began.
    e.generation = 0;
    e.native_ms = 6000;
    e.callbacks = 0xFFFFFFFFu;
    e.flows = 0xFFFFFFFFu;
    e.packet_count = 2;
    e.detail = 0;
  })};
  DiagnosticRig other(snapshot_answers(odd));
  ASSERT_TRUE(other.failure.empty()) << other.failure;
  auto clamped = sample_scope_drain(*other.native, 9);
  ASSERT_TRUE(clamped.ok()) << clamped.error().text;
  ASSERT_TRUE(clamped->has_value());
  EXPECT_FALSE((*clamped)->fence_age.has_value());
  // The step begins at 6000 ms and the driver's clock reads 5000 ms, so a plain unsigned
  // difference would be huge; the age is held at 0.
  EXPECT_EQ((*clamped)->step_age, 0ms);
  // The counters together exceed 32 bits and are held at the largest value; a sum that wrapped
  // could make a busy scope look nearly drained.
  EXPECT_EQ((*clamped)->pending_udp, 0xFFFFFFFFu);
  EXPECT_FALSE((*clamped)->detail_bit9);
}

// The 64th slot is on the fourth page of sixteen; a scope without a slot is none once every
// page was read; a failed read is the sample's error.
TEST(ScopeDrainSample, ThePagesAreSearchedInOrder) {
  std::vector<std::uint64_t> all;
  for (std::uint64_t c = 1; c <= 64; ++c) all.push_back(c);
  // Scope 164 owns slot 64, the last slot there can be; scope 999 owns none, so both searches have
  // to read every page.
  for (const auto& [scope, found] : {std::pair<std::uint64_t, bool>{164, true}, {999, false}}) {
    std::vector<testing::FakeStep> steps;
    // Each page costs two answers, a status and a snapshot, so four pages need eight. Cursors run
    // 0, 16, 32 and 48, which is why the eighth request carries 48.
    for (int page = 0; page < 4; ++page) {
      for (auto& step : snapshot_answers(slots_at(all))) steps.push_back(std::move(step));
    }
    DiagnosticRig rig(std::move(steps));
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto sample = sample_scope_drain(*rig.native, scope);
    // A scope without a slot is a successful answer with no value, so it is kept apart from a read
    // that failed.
    ASSERT_TRUE(sample.ok()) << sample.error().text;
    EXPECT_EQ(sample->has_value(), found) << scope;
    const auto inputs = rig.device->inputs();
    ASSERT_EQ(inputs.size(), 8u) << scope;
    auto last = driver::decode_eqt2(inputs[7]);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->after, 48u) << scope;
  }
  // The unknown flag makes the first page invalid. The search then fails as a whole, instead of
  // reporting that the scope has no slot.
  DiagnosticRig broken(snapshot_answers(slots_at({1}), [](auto& r) { r.flags = 2; }));
  ASSERT_TRUE(broken.failure.empty()) << broken.failure;
  auto failed = sample_scope_drain(*broken.native, 101);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), vc::native_redemption_error());
}

TEST(DriverDiagnosticRecord, EveryFieldTheDriverWritesIsReadUnderItsKey) {
  const driver::DiagnosticEvent e = every_field_event();
  const auto record = native_diagnostic_record_json(
      decode_driver_diagnostic_record(driver::DiagnosticEntry::of(0x2A2A000000000001, e)));
  using base::json::Tree;
  // The expected keys are written out by hand, so a field renamed or dropped in the JSON shows
  // here even if the decoder still reads it.
  const std::vector<std::pair<std::string, Tree>> expected = {
      {"sequence", Tree::of_unsigned(0x2A2A000000000001)},
      {"native_ms", Tree::of_unsigned(e.native_ms)},
      {"scope", Tree::of_unsigned(e.scope)},
      {"candidate", Tree::of_unsigned(e.candidate)},
      {"endpoint", Tree::of_unsigned(e.endpoint)},
      {"flow", Tree::of_unsigned(e.flow)},
      {"filter", Tree::of_unsigned(e.filter)},
      {"generation", Tree::of_unsigned(e.generation)},
      {"metadata", Tree::of_unsigned(e.metadata)},
      {"role", Tree::of_unsigned(e.role)},
      {"callout", Tree::of_unsigned(e.callout)},
      {"layer", Tree::of_unsigned(e.layer)},
      {"kind", Tree::of_unsigned(e.kind)},
      {"status", Tree::of_unsigned(e.status)},
      {"action_before", Tree::of_unsigned(e.action_before)},
      {"action_after", Tree::of_unsigned(e.action_after)},
      {"rights_before", Tree::of_unsigned(e.rights_before)},
      {"rights_after", Tree::of_unsigned(e.rights_after)},
      {"detail", Tree::of_unsigned(e.detail)},
      {"pending_work", Tree::of_unsigned(e.pending_work)},
      {"callbacks", Tree::of_unsigned(e.callbacks)},
      {"flows", Tree::of_unsigned(e.flows)},
      {"streams", Tree::of_unsigned(e.streams)},
      {"endpoint_sequence", Tree::of_unsigned(e.endpoint_sequence)},
      {"flow_sequence", Tree::of_unsigned(e.flow_sequence)},
      {"capture_sequence", Tree::of_unsigned(e.capture_sequence)},
      {"compartment", Tree::of_unsigned(e.compartment)},
      {"interface_index", Tree::of_unsigned(e.interface_index)},
      {"subinterface_index", Tree::of_unsigned(e.subinterface_index)},
      {"payload_bytes", Tree::of_unsigned(e.payload_bytes)},
      {"local", address_json(0xA0)},
      {"remote", address_json(0xB0)},
      {"physical_exit", address_json(0xC0)},
      {"policy", Tree::of_unsigned(e.policy)},
      {"target_index", Tree::of_unsigned(e.target_index)},
      {"target_flags", Tree::of_unsigned(e.target_flags)},
      {"local_port", Tree::of_unsigned(e.local_port)},
      {"remote_port", Tree::of_unsigned(e.remote_port)},
      {"operation", Tree::of_unsigned(e.operation)},
      {"work_generation", Tree::of_unsigned(e.work_generation)},
      {"request", Tree::of_unsigned(e.request)},
      {"packet_count", Tree::of_unsigned(e.packet_count)},
      {"observation_flags", Tree::of_unsigned(e.observation_flags)},
      {"family", Tree::of_unsigned(e.family)},
      {"redirect_remote", address_json(0xD0)},
      {"redirect_port", Tree::of_unsigned(e.redirect_port)},
  };
  // The count catches a key too many; the loop below catches one that is missing or holds another
  // field's value.
  ASSERT_EQ(record.as_object()->in_key_order().size(), expected.size());
  for (const auto& [key, value] : expected) {
    const auto* found = member(record, key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, value) << key;
  }
}

// The published entry layout, offset by offset: a value written at one field's place is read
// under that field's key and nowhere else.
TEST(DriverDiagnosticRecord, EachFieldIsReadFromItsPlaceInTheEntry) {
  struct Place {
    const char* key;
    std::size_t offset;
    std::size_t width;
  };
  // The places follow one another without a gap from byte 0 to byte 277, so each byte of the
  // event's fields is covered by one row. A changed layout has to be changed here as well.
  const Place places[] = {
      {"sequence", 0, 8},
      {"native_ms", 8, 8},
      {"scope", 16, 8},
      {"candidate", 24, 8},
      {"endpoint", 32, 8},
      {"flow", 40, 8},
      {"filter", 48, 8},
      {"generation", 56, 8},
      {"metadata", 64, 4},
      {"role", 68, 4},
      {"callout", 72, 4},
      {"layer", 76, 2},
      {"kind", 78, 2},
      {"status", 80, 4},
      {"action_before", 84, 4},
      {"action_after", 88, 4},
      {"rights_before", 92, 4},
      {"rights_after", 96, 4},
      {"detail", 100, 4},
      {"pending_work", 104, 4},
      {"callbacks", 108, 4},
      {"flows", 112, 4},
      {"streams", 116, 4},
      {"endpoint_sequence", 120, 8},
      {"flow_sequence", 128, 8},
      {"capture_sequence", 136, 8},
      {"compartment", 144, 4},
      {"interface_index", 148, 4},
      {"subinterface_index", 152, 4},
      {"payload_bytes", 156, 4},
      {"local", 160, 16},
      {"remote", 176, 16},
      {"physical_exit", 192, 16},
      {"policy", 208, 8},
      {"target_index", 216, 4},
      {"target_flags", 220, 4},
      {"local_port", 224, 2},
      {"remote_port", 226, 2},
      {"operation", 228, 4},
      {"work_generation", 232, 8},
      {"request", 240, 8},
      {"packet_count", 248, 4},
      {"observation_flags", 252, 4},
      {"family", 256, 4},
      {"redirect_remote", 260, 16},
      {"redirect_port", 276, 2},
  };
  using base::json::Tree;
  for (const auto& place : places) {
    driver::DiagnosticEntry raw;
    // The bytes outside the place stay zero, which the check below relies on. Repeating one byte
    // makes the expected value the same in either byte order, so this test is about place and
    // width only.
    std::fill_n(raw.bytes.begin() + static_cast<std::ptrdiff_t>(place.offset), place.width,
                std::uint8_t{0x5A});
    const auto record = native_diagnostic_record_json(decode_driver_diagnostic_record(raw));
    for (const auto* field : record.as_object()->in_key_order()) {
      const bool here = field->key == place.key;
      if (place.width == 16 && here) {
        EXPECT_EQ(field->value, address_json(0x5A)) << place.key;
      } else if (here) {
        std::uint64_t value = 0;
        // Builds the number the filled bytes spell: a width of 2 gives 0x5A5A, which is 23130.
        for (std::size_t i = 0; i < place.width; ++i) value = (value << 8) | 0x5A;
        EXPECT_EQ(field->value, Tree::of_unsigned(value)) << place.key;
      } else {
        // An untouched field shows as the number 0 or, if it is an address, as sixteen zeros;
        // anything else means that the filled bytes leaked into a second field.
        const bool zero = field->value == Tree::of_unsigned(0) || field->value == address_json(0);
        EXPECT_TRUE(zero) << place.key << " also shows under " << field->key;
      }
    }
  }
}

class ScopePage : public ::testing::Test {
 protected:
  // Four log records alternate between two scopes: 2 and 4 belong to scope 11, the one asked for,
  // and 1 and 3 to scope 12. The request starts with cursor 0 and no driver epoch chosen, which
  // the first test shows is accepted.
  ScopePage() {
    request.selection_revision = 1;
    request.application = filled<32>(3);
    request.scope = 11;
    request.limit = 16;
    native.driver_epoch = kDriver;
    native.newest = 4;
    native.oldest = 1;
    for (std::uint64_t s = 1; s <= 4; ++s) native.records.push_back(entry(s, s % 2 == 0 ? 11 : 12));
    scope.policy_generation = 7;
  }
  api_types::V1Gen2DiagnosticRequest request;
  NativeDiagnosticPage native;
  Gen2Scope scope{11};
};

TEST_F(ScopePage, OnlyTheScopesRecordsWithoutTheWorkCounters) {
  auto page = collect_gen2_diagnostic_page(request, scope, native);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->schema, 2u);
  EXPECT_EQ(page->scope, 11u);
  EXPECT_EQ(page->policy_generation, 7u);
  EXPECT_EQ(page->native_next, 4u);  // the reply's last record, whatever its scope
  // Records 2 and 4 remain of the four.
  ASSERT_EQ(page->records.size(), 2u);
  for (const auto& record : page->records) {
    EXPECT_TRUE(holds(record, "scope", 11));
    EXPECT_TRUE(holds(record, "kind", 7));
    EXPECT_TRUE(holds(record, "packet_count", 9));
    // These counters are present in the full record JSON tested above, so their absence shows that
    // the page removes them.
    for (const char* dropped : {"pending_work", "callbacks", "flows", "streams"}) {
      EXPECT_EQ(member(record, dropped), nullptr) << dropped;
    }
  }
  EXPECT_TRUE(holds(page->records[0], "sequence", 2));

  // With no record to move on to, the next cursor stays at the one the client sent, so it can ask
  // again from the same point.
  native.records.clear();
  request.native_after = 4;
  request.driver_epoch = kDriver;
  auto empty = collect_gen2_diagnostic_page(request, scope, native);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_EQ(empty->native_next, 4u);
}

TEST_F(ScopePage, AnotherDriverOrACursorBeyondTheEventsIsRefused) {
  // A cursor has meaning only for the driver run that issued it, so a request naming another epoch
  // is refused even though its cursor is 0.
  request.driver_epoch = filled<16>(9);
  auto stale = collect_gen2_diagnostic_page(request, scope, native);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "stale driver incarnation");
  request.driver_epoch = kDriver;
  request.service_after = 1;  // the buffer has no event yet
  auto beyond = collect_gen2_diagnostic_page(request, scope, native);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message, "diagnostic cursor/bound");
}

TEST(DiagnosticScope, TheStopGraceIs120Seconds) {
  Gen2Scope scope(5);
  const auto now = std::chrono::steady_clock::now();
  // A scope that was never stopped has no grace running and counts as within it.
  EXPECT_TRUE(scope_within_stop_grace(scope, now));
  Gen2Scope recent(7);
  recent.ending.keep_stop(now - 119s);
  EXPECT_TRUE(scope_within_stop_grace(recent, now));
  Gen2Scope older(8);
  // The bound is exclusive: at 119 seconds the scope is still available, at exactly 120 it is not.
  older.ending.keep_stop(now - 120s);
  EXPECT_FALSE(scope_within_stop_grace(older, now));
  // A scope whose account retired is gone for diagnostics at once, stopped or not.
  Gen2Scope retired(6);
  // The sender is a temporary, gone after this statement, so the subscription alone has to carry
  // the account's stop.
  retired.account_stop = base::StopFlag::Sender(true).subscribe();
  EXPECT_FALSE(scope_within_stop_grace(retired, now));
}

TEST(DiagnosticScope, OnlyTheOwnersScopeOfTheApplicationIsFound) {
  Gen2Controller controller(ControllerInputs{});
  auto owner = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  const auto application = filled<32>(3);
  base::Broadcast<bool>::Sender retired(false);
  auto scope = std::make_shared<Gen2Scope>(11);
  controller.register_scope({scope, retired.subscribe(), owner, application});
  controller.register_scope(
      {std::make_shared<Gen2Scope>(12), retired.subscribe(), other, application});
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 11, owner), scope);
  // Each miss differs from the first lookup in one respect: a scope of another owner, another
  // application, another session. All three have to match, and a mismatch looks just like a scope
  // that does not exist.
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 12, owner), nullptr);
  EXPECT_EQ(find_owned_diagnostic_scope(controller, filled<32>(4), 11, owner), nullptr);
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 11, other), nullptr);
}

// A retired scope leaves the registry but stays readable for diagnostics while it waits out its
// stop grace; past it, or at once when its account retired, it is gone with its journal emptied.
TEST(DiagnosticScope, ARetiredScopeWaitsOutItsStopGraceInTheWaitQueue) {
  Gen2Controller controller(ControllerInputs{});
  auto owner = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  const auto application = filled<32>(3);
  // Already true, so both scopes count as retired from the start and can be forgotten without
  // waiting.
  base::Broadcast<bool>::Sender retired(true);
  auto scope = std::make_shared<Gen2Scope>(11);
  auto gone = std::make_shared<Gen2Scope>(12);
  gone->account_stop = base::StopFlag::Sender(true).subscribe();
  for (const auto& s : {scope, gone}) {
    controller.register_scope({s, retired.subscribe(), owner, application});
    request_scope_stop(*s);
  }
  // Gives the number of events still kept and the number expired; a prune moves events from the
  // first to the second.
  const auto journal = [](Gen2Scope& s) {
    const auto kept = s.events.journal();
    return std::pair(kept.events.size(), kept.expired);
  };
  const auto recorded = journal(*scope).first;
  // An empty journal would make the later checks for emptied and expired events pass without
  // proof.
  ASSERT_GT(recorded, 0u);
  // Forgetting takes the scope out of the registry, after which the lookups below can find it only
  // in the wait queue; the one whose account has retired is not found there either.
  ASSERT_TRUE(controller.forget_retired_scope(11));
  ASSERT_TRUE(controller.forget_retired_scope(12));
  EXPECT_EQ(controller.registered_scope_count(), 0u);
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 11, owner), scope);
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 11, other), nullptr);
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 12, owner), nullptr);
  EXPECT_EQ(journal(*gone).first, 0u);

  // The prunes are timed from the stop instant the scope itself kept, so the edge at 119 and 120
  // seconds is exact and the test does not sleep.
  const auto stopped = *scope->ending.stopped_at();
  controller.prune_scope_wait_queue(stopped + 119s);
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 11, owner), scope);
  EXPECT_EQ(journal(*scope), std::pair(recorded, std::uint64_t{0}));
  controller.prune_scope_wait_queue(stopped + 120s);
  EXPECT_EQ(find_owned_diagnostic_scope(controller, application, 11, owner), nullptr);
  // The events are dropped but still counted: all that were recorded now appear as expired, so a
  // reader can tell a loss from silence.
  EXPECT_EQ(journal(*scope), std::pair(std::size_t{0}, std::uint64_t{recorded}));
}

// The prune keeps, in queue order, exactly the waiting scopes still within their stop grace, and
// ages their journals on the way; a scope whose account retired while it waited leaves at once.
TEST(DiagnosticScope, ThePruneDropsExactlyTheWaitingScopesThatEnded) {
  Gen2Controller controller(ControllerInputs{});
  auto owner = std::make_shared<LockedAccountSession>();
  const auto application = filled<32>(3);
  base::Broadcast<bool>::Sender retired(true);
  const auto prune_at = std::chrono::steady_clock::now() + 200s;
  // Each scope's stop, counted back from the prune, and whether its account is live then.
  struct Case {
    std::uint64_t number;
    std::chrono::seconds stopped_before;
    bool account_live;
    bool kept;
  };
  // Scope 22 sits exactly on the bound of 120 seconds and leaves. Scope 23 is well within its
  // grace but loses its account, so it leaves too; 21 and 24 stay, with 24 one second short of the
  // bound.
  const std::vector<Case> cases = {{21, 30s, true, true},
                                   {22, 120s, true, false},
                                   {23, 10s, false, false},
                                   {24, 119s, true, true}};
  std::vector<std::shared_ptr<Gen2Scope>> scopes;
  std::vector<base::StopFlag::Sender> live;
  for (const auto& c : cases) {
    auto scope = std::make_shared<Gen2Scope>(c.number);
    // Every account is live while the scopes are queued, and the senders are kept so one can be
    // raised later. An account already retired would keep its scope from waiting at all, and the
    // count of four below would fail.
    live.emplace_back(false);
    scope->account_stop = live.back().subscribe();
    controller.register_scope({scope, retired.subscribe(), owner, application});
    // Stopped that long before the prune: the stop keeps the first instant it finds.
    scope->ending.keep_stop(prune_at - c.stopped_before);
    request_scope_stop(*scope);
    ASSERT_TRUE(controller.forget_retired_scope(c.number));
    scopes.push_back(std::move(scope));
  }
  ASSERT_EQ(controller.waiting_scopes_of_session_for_key(application, owner).size(), 4u);
  std::vector<std::size_t> recorded;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Raises the stop of scope 23's account only now, with the scope already in the queue, so it
    // is the prune that has to notice it.
    if (!cases[i].account_live) live[i].send(true);
    recorded.push_back(scopes[i]->events.journal().events.size());
    ASSERT_GT(recorded.back(), 0u);
  }

  controller.prune_scope_wait_queue(prune_at);
  std::vector<std::uint64_t> waiting;
  // Read in queue order, so the comparison also proves that removing 22 and 23 from the middle did
  // not reorder the rest.
  for (const auto& entry : controller.waiting_scopes_of_session_for_key(application, owner)) {
    waiting.push_back(entry.scope->number);
  }
  EXPECT_EQ(waiting, (std::vector<std::uint64_t>{21, 24}));
  // Every journal event was recorded at the stop, 200 s before the prune: each kept scope's aged
  // out, each dropped scope's emptied; all counted as expired.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].number);
    const auto kept = scopes[i]->events.journal();
    EXPECT_TRUE(kept.events.empty());
    EXPECT_EQ(kept.expired, recorded[i]);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
