#include "client_gui/tasks/game_map_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <vector>

#include "client_gui/tasks/map_transfer.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::client_gui {
namespace {

namespace asio = boost::asio;
using api_types::SocketAddress;
using api_types::V1Gen2DiagnosticPage;
using api_types::V1Gen2DiagnosticRequest;
using api_types::V1Gen2ServiceDiagnosticEvent;

const SocketAddress kMap = SocketAddress::ipv4({203, 0, 113, 7}, 7777);
const SocketAddress kOther = SocketAddress::ipv4({198, 51, 100, 2}, 443);
constexpr api_types::Bytes16 kEpoch{7};

V1Gen2ServiceDiagnosticEvent event(std::uint64_t sequence, std::string kind,
                                   std::optional<SocketAddress> destination = kMap,
                                   std::uint32_t result = 0) {
  V1Gen2ServiceDiagnosticEvent e;
  e.sequence = sequence;
  e.kind = std::move(kind);
  e.destination = destination;
  e.result = result;
  return e;
}

V1Gen2DiagnosticPage page(std::uint64_t next, std::uint64_t newest,
                          std::vector<V1Gen2ServiceDiagnosticEvent> events = {}) {
  V1Gen2DiagnosticPage p;
  p.driver_epoch[0] = 9;
  p.native_next = next + 100;
  p.service.next = next;
  p.service.newest = newest;
  p.service.events = std::move(events);
  return p;
}

// A route service of the test's own: `answer` makes the page for the n-th request (from 0).
struct FakeJournal {
  using Answer =
      std::function<base::Result<V1Gen2DiagnosticPage>(int, const V1Gen2DiagnosticRequest&)>;
  explicit FakeJournal(Answer a) : answer(std::move(a)) {}
  Answer answer;
  std::chrono::milliseconds delay{0};
  std::vector<V1Gen2DiagnosticRequest> seen;

  Gen2DiagnosticPageSource source() {
    return [this](api_types::Bytes16 epoch, V1Gen2DiagnosticRequest request)
               -> asio::awaitable<base::Result<V1Gen2DiagnosticPage>> {
      EXPECT_EQ(epoch, kEpoch);
      seen.push_back(request);
      if (delay.count() > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor, delay);
        co_await wait.async_wait(asio::use_awaitable);
      }
      co_return answer(static_cast<int>(seen.size()) - 1, request);
    };
  }
  // The read with the report's evidence as its accumulator.
  struct Summary : GameMapPaging {
    MapTransferEvidence evidence;
  };
  Summary collect(GameMapPacing pacing = {std::chrono::milliseconds(3000),
                                          std::chrono::milliseconds(1)}) {
    V1Gen2DiagnosticRequest first;
    first.selection_revision = 3;
    first.scope = 4;
    first.limit = 16;
    Summary summary;
    auto fold = [&summary](const V1Gen2ServiceDiagnosticEvent& e) {
      record_evidence_event(summary.evidence, kMap, e.destination, e.kind, e.result);
    };
    static_cast<GameMapPaging&>(summary) =
        testing::run_coroutine(collect_game_map_records(kEpoch, first, source(), fold, pacing));
    return summary;
  }
};

TEST(GameMapRecords, AFirstPageThatReachesItsNewestCompletesAfterOneRequest) {
  FakeJournal journal([](int, const auto&) {
    return base::Result(page(5, 5, {event(5, "native_udp_read")}));
  });
  auto summary = journal.collect();
  EXPECT_TRUE(summary.complete);
  EXPECT_FALSE(summary.loss);
  EXPECT_EQ(summary.pages_read, 1u);
  EXPECT_EQ(journal.seen.size(), 1u);
  EXPECT_EQ(summary.evidence.same_map_server.captured, 1u);
}

TEST(GameMapRecords, PagingFollowsTheCursorsAndStopsAtTheFirstPagesNewest) {
  FakeJournal journal([](int n, const auto&) {
    if (n == 0) {
      auto p = page(2, 4, {event(1, "native_udp_read"), event(2, "native_udp_read", kOther)});
      p.service.overwritten = 1;
      return base::Result(p);
    }
    // Sequence 5 arrived after the first page: it and everything after it on the page are left.
    return base::Result(page(6, 6,
                             {event(3, "tcp_renew_permit_timeout", kMap, 31), event(4, "relay_association"),
                              event(5, "native_udp_read"), event(4, "native_udp_read")}));
  });
  auto summary = journal.collect();
  ASSERT_EQ(journal.seen.size(), 2u);
  EXPECT_EQ(journal.seen[1].service_after, 2u);
  EXPECT_EQ(journal.seen[1].native_after, 102u);
  ASSERT_TRUE(journal.seen[1].driver_epoch);
  EXPECT_EQ((*journal.seen[1].driver_epoch)[0], 9);
  EXPECT_TRUE(summary.complete);
  EXPECT_TRUE(summary.loss);  // overwritten 1 on a page that was otherwise read whole
  EXPECT_EQ(summary.pages_read, 2u);
  const auto& e = summary.evidence;
  EXPECT_EQ(e.all_destinations.captured, 2u);
  EXPECT_EQ(e.all_destinations.relay_associations, 1u);
  EXPECT_EQ(e.same_map_server.captured, 1u);
  const auto other = std::ranges::find_if(
      e.per_destination, [](const DestinationTally& d) { return d.peer == kOther; });
  ASSERT_NE(other, e.per_destination.end());
  EXPECT_EQ(other->tally.captured, 1u);
  ASSERT_TRUE(e.renewal_failure);
  EXPECT_EQ(e.renewal_failure->text, "Permit request timed out");
  EXPECT_EQ(e.renewal_failure->detail, 31u);
  // The renewal failure is remembered and counted nowhere else.
  EXPECT_EQ(e.all_destinations.text().find("Last forwarding issue"), std::string::npos);
}

TEST(GameMapRecords, EachWayOfStoppingEndsIncomplete) {
  struct Case {
    const char* name;
    std::function<base::Result<V1Gen2DiagnosticPage>(int, const V1Gen2DiagnosticRequest&)> answer;
    std::size_t requests;
    std::uint64_t pages;
  };
  const std::vector<Case> cases{
      // The same `next` again: no progress after the second page.
      {"no progress", [](int, const auto&) { return base::Result(page(3, 100)); }, 2, 2},
      // One event a page: the request limit ends it.
      {"request limit",
       [](int, const V1Gen2DiagnosticRequest& r) { return base::Result(page(r.service_after + 1, 100)); },
       16, 16},
      {"refused reply",
       [](int n, const auto&) -> base::Result<V1Gen2DiagnosticPage> {
         if (n == 1) return base::fail("Gen2 diagnostics refused or service exited");
         return page(1, 100);
       },
       2, 1},
  };
  for (const auto& c : cases) {
    FakeJournal journal(c.answer);
    auto summary = journal.collect();
    EXPECT_FALSE(summary.complete) << c.name;
    EXPECT_EQ(journal.seen.size(), c.requests) << c.name;
    EXPECT_EQ(summary.pages_read, c.pages) << c.name;
  }
}

TEST(GameMapRecords, AServiceThatDoesNotAnswerWithinTheBudgetGivesNoPages) {
  FakeJournal journal([](int, const auto&) { return base::Result(page(5, 5)); });
  journal.delay = std::chrono::milliseconds(2000);
  auto summary = journal.collect({std::chrono::milliseconds(100), std::chrono::milliseconds(1)});
  EXPECT_EQ(summary.pages_read, 0u);
  EXPECT_FALSE(summary.complete);
}

}  // namespace
}  // namespace quorvan::client_gui
