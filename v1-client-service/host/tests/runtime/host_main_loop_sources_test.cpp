// The host main loop's choice of the source a step serves, over fake sources: with any set of
// sources ready at once, the one first in the priority order is served, no source after it is
// asked, and a source that stays ready keeps the ones after it waiting.
#include "host_main_loop_sources.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <cstddef>
#include <optional>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using S = HostLoopSource;

// The priority order the loop must keep, written out here on its own so that a change of the
// loop's table shows.
const std::vector<S> kPriority = {
    S::stop_flag,     S::configuration, S::withdrawal,   S::completion_observer,
    S::request_input, S::finished_actor, S::host_tick,   S::system_event,
    S::request_channel,
};

std::size_t index_of(S source) {
  return static_cast<std::size_t>(source);
}

// Sources whose readiness the test sets; serving one clears it unless it stays ready.
struct FakeSources {
  std::bitset<9> ready_now;
  std::bitset<9> stays_ready;
  std::bitset<9> ends_run;
  std::vector<S> asked;
  std::vector<S> served;

  bool ready(S source) {
    asked.push_back(source);
    return ready_now.test(index_of(source));
  }

  HostLoopServed serve(S source) {
    served.push_back(source);
    if (!stays_ready.test(index_of(source))) ready_now.reset(index_of(source));
    return ends_run.test(index_of(source)) ? HostLoopServed::ended : HostLoopServed::served;
  }
};

TEST(HostLoopSourceOrder, EverySetOfReadySourcesServesTheFirstInPriority) {
  // Every non-empty set of the nine sources (all pairs and all nine among them).
  for (unsigned set = 1; set < (1U << kPriority.size()); ++set) {
    FakeSources sources;
    std::optional<std::size_t> first;
    for (std::size_t rank = 0; rank < kPriority.size(); ++rank) {
      if ((set & (1U << rank)) == 0) continue;
      sources.ready_now.set(index_of(kPriority[rank]));
      if (!first) first = rank;
    }
    SCOPED_TRACE("ready set (by priority rank) " + std::bitset<9>(set).to_string());

    auto served = serve_first_ready_source(sources);
    ASSERT_EQ(served, HostLoopServed::served);
    ASSERT_EQ(sources.served, std::vector<S>{kPriority[*first]});
    // Readiness can take a source's item, so only the sources up to the served one are asked.
    ASSERT_EQ(sources.asked,
              std::vector<S>(kPriority.begin(),
                             kPriority.begin() + static_cast<std::ptrdiff_t>(*first) + 1));
  }
}

TEST(HostLoopSourceOrder, AllReadyAtOnceAreServedOneStepEachInPriority) {
  FakeSources sources;
  sources.ready_now.set();
  for (std::size_t step = 0; step < kPriority.size(); ++step) {
    ASSERT_EQ(serve_first_ready_source(sources), HostLoopServed::served) << "step " << step;
  }
  EXPECT_EQ(sources.served, kPriority);
  EXPECT_EQ(serve_first_ready_source(sources), std::nullopt);
}

TEST(HostLoopSourceOrder, NoReadySourceServesNothingAfterAskingEachOnce) {
  FakeSources sources;
  EXPECT_EQ(serve_first_ready_source(sources), std::nullopt);
  EXPECT_EQ(sources.asked, kPriority);
  EXPECT_TRUE(sources.served.empty());
}

struct StepCase {
  const char* name;
  S first;   // ready, served before `later`
  S later;   // ready as well
  bool first_stays_ready;
  bool first_ends_run;
  // What the second step serves; none when the first step ended the run (no second step).
  std::optional<S> second;
};

void PrintTo(const StepCase& c, std::ostream* out) {
  *out << c.name;
}

class HostLoopStep : public testing::TestWithParam<StepCase> {};

TEST_P(HostLoopStep, ServedSourceDecidesTheNextStep) {
  const auto& c = GetParam();
  FakeSources sources;
  sources.ready_now.set(index_of(c.first)).set(index_of(c.later));
  sources.stays_ready.set(index_of(c.first), c.first_stays_ready);
  sources.ends_run.set(index_of(c.first), c.first_ends_run);

  auto served = serve_first_ready_source(sources);
  ASSERT_EQ(sources.served, std::vector<S>{c.first});
  if (c.first_ends_run) {
    EXPECT_EQ(served, HostLoopServed::ended);
    ASSERT_FALSE(c.second);
    return;
  }
  ASSERT_EQ(served, HostLoopServed::served);
  ASSERT_TRUE(c.second);
  ASSERT_EQ(serve_first_ready_source(sources), HostLoopServed::served);
  EXPECT_EQ(sources.served, (std::vector<S>{c.first, *c.second}));
}

const StepCase kStepCases[] = {
    // A source served once gives way to the next ready one.
    {"tick then system event", S::host_tick, S::system_event, false, false, S::system_event},
    // No rotation: a source still ready after its service is served again.
    {"queued configuration keeps the request channel waiting", S::configuration,
     S::request_channel, true, false, S::configuration},
    {"finished actors keep the tick waiting", S::finished_actor, S::host_tick, true, false,
     S::finished_actor},
    // A source that ends the run ends the step loop; the later ready one is never served.
    {"withdrawal ends the run before a queued request", S::withdrawal, S::request_channel, false,
     true, std::nullopt},
    {"stop flag ends the run before the observer's end", S::stop_flag, S::completion_observer,
     true, true, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostLoopStep, testing::ValuesIn(kStepCases));

}  // namespace
}  // namespace quorvan::v1_client_service
