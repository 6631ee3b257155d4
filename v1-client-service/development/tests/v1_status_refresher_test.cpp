// The V1 route's status refresher waits on two sources of equal weight, the route set's changes
// and its periodic look at the path requests: a change that comes while a look is due is still
// marked, whichever of the two the wake-up takes first.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "support/one_exit_routing.hpp"
#include "v1_command_processing.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_route_task.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using namespace std::chrono_literals;

constexpr std::uint64_t kSerial = 7;

std::uint64_t revision(V1ServiceState& state) {
  return state.revision_lane.call([&] { return state.revision; });
}

TEST(V1StatusRefresher, ARouteSetChangeIsMarkedAlsoWhenTheNextLookIsDueWithIt) {
  struct Case {
    const char* name;
    // How long the refresher is kept from running after the change: past its next look at the
    // path requests (500 ms after the first), or not.
    std::chrono::milliseconds held;
  };
  const Case cases[] = {
      {"a change alone", 0ms},
      {"a change and a due look at once", 700ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto state = std::make_shared<V1ServiceState>("token", 1, std::nullopt, std::nullopt);
    state->status_lane.call([&] { state->current_route = kSerial; });
    dp::RouteSetConfig config;
    config.routing = std::make_unique<testing_support::OneExit>("later");
    auto route_set = dp::create_route_set(std::move(config));
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(io, route_status_refresher(route_set, state, kSerial),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr) { ended = true; }));
    io.poll();  // the first look at the path requests, then the wait for a change or the next
    const auto before = revision(*state);
    route_set->notify_watchers();
    std::this_thread::sleep_for(c.held);
    io.poll();
    // The path requests have not changed: only the route set's change is marked.
    EXPECT_EQ(revision(*state), before + 1);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
