#include "udp_filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/model/kernel_model.hpp"
#include "testing/rigs/driver_rig.hpp"

namespace quorvan::driver {
namespace {

const Bytes kApp{'\\', 0, 'g', 0, 0, 0};
const Bytes kSd(64, 7);

TEST(UdpFilters, KeysAndLayersFollowRoleAndFamily) {
  const auto observer = gu_key(G2U_ROLE_DATAGRAM, 6, 0, UdpKeyKind::filter);
  EXPECT_EQ(observer.data1, G2U_FILTER_DATA1);
  EXPECT_EQ(observer.data2, 3);
  EXPECT_EQ(observer.data3, 4);
  EXPECT_TRUE(std::all_of(observer.data4.begin(), observer.data4.end(), [](auto b) { return b == 0; }));
  const auto auth = gu_key(G2U_ROLE_AUTH, 4, 0x0102030405060708, UdpKeyKind::filter);
  EXPECT_EQ(auth.data3, 1);
  EXPECT_EQ(auth.data4[0], 0x08);
  EXPECT_EQ(auth.data4[7], 0x01);
  const auto callout = gu_key(G2U_ROLE_RELEASE, 6, 0x55, UdpKeyKind::callout);
  EXPECT_EQ(callout.data1, G2U_CALLOUT_DATA1);
  EXPECT_EQ(callout.data3, 6);
  EXPECT_EQ(callout.data4[0], 0) << "callout keys carry no scope";
  EXPECT_EQ(G2U_PROVIDER.text(), "{a7e3a001-bfc9-5003-a370-316dc39e1103}");

  EXPECT_EQ(gu_layer(G2U_ROLE_AUTH, 4), filtering::Layer::auth_connect_v4);
  EXPECT_EQ(gu_layer(G2U_ROLE_DATAGRAM, 6), filtering::Layer::datagram_data_v6);
  EXPECT_EQ(gu_layer(G2U_ROLE_RELEASE, 4), filtering::Layer::resource_release_v4);
  EXPECT_FALSE(gu_layer(4, 4));
  EXPECT_FALSE(gu_layer(G2U_ROLE_AUTH, 5));

  EXPECT_EQ(gu_callout_index(0, G2U_ROLE_RELEASE, 6), 5u);
  EXPECT_EQ(gu_callout_index(6, G2U_ROLE_RELEASE, 6), 2u);
  EXPECT_EQ(gu_callout_index(0, G2U_ROLE_AUTH, 4), 0u);
}

TEST(UdpFilters, DescriptorsByRole) {
  const auto observer = gu_descriptor(G2U_ROLE_DATAGRAM, 4, 9, kApp, kSd);
  EXPECT_EQ(observer.flags, filtering::kFilterFlagPermitIfCalloutUnregistered);
  EXPECT_EQ(observer.raw_context, 0u);
  EXPECT_EQ(observer.key, gu_key(G2U_ROLE_DATAGRAM, 4, 0, UdpKeyKind::filter));
  EXPECT_TRUE(observer.conditions.empty());
  EXPECT_EQ(observer.action, filtering::ActionType::callout_unknown);

  const auto auth = gu_descriptor(G2U_ROLE_AUTH, 6, 9, kApp, kSd);
  EXPECT_EQ(auth.flags, 0u);
  EXPECT_EQ(auth.raw_context, 9u);
  EXPECT_EQ(auth.action, filtering::ActionType::callout_unknown);
  EXPECT_EQ(auth.callout, gu_key(G2U_ROLE_AUTH, 6, 0, UdpKeyKind::callout));
  EXPECT_EQ(auth.layer, filtering::Layer::auth_connect_v6);
  EXPECT_EQ(auth.weight, 0x10000u);
  EXPECT_EQ(auth.sublayer, G2U_SUBLAYER);
  ASSERT_EQ(auth.conditions.size(), 3u);
  EXPECT_EQ(auth.conditions[0].value.bytes, kApp);
  EXPECT_EQ(auth.conditions[1].value.bytes, kSd);
  EXPECT_EQ(auth.conditions[2].value.number, 17u);

  EXPECT_EQ(gu_descriptor(G2U_ROLE_RELEASE, 4, 9, kApp, kSd).action,
            filtering::ActionType::callout_inspection);
}

TEST(UdpFilters, AFilterReadBackVerifiesOnlyAsAdded) {
  const auto expected = gu_descriptor(G2U_ROLE_AUTH, 4, 9, kApp, kSd);
  auto stored = expected;
  stored.filter_id = 41;
  EXPECT_TRUE(gu_filter_matches(stored, expected, 41));

  using Edit = std::function<void(filtering::Filter&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool verifies;
  };
  const Case cases[] = {
      {"conditions reordered", [](auto& f) { std::reverse(f.conditions.begin(), f.conditions.end()); },
       true},
      {"indexed flag added", [](auto& f) { f.flags |= filtering::kFilterFlagIndexed; }, true},
      {"another flag", [](auto& f) { f.flags |= filtering::kFilterFlagPersistent; }, false},
      {"duplicated condition", [](auto& f) { f.conditions[2] = f.conditions[0]; }, false},
      {"extra condition", [](auto& f) { f.conditions.push_back(f.conditions[2]); }, false},
      {"missing condition", [](auto& f) { f.conditions.pop_back(); }, false},
      {"another protocol", [](auto& f) { f.conditions[2].value.number = 6; }, false},
      {"another application", [](auto& f) { f.conditions[0].value.bytes[2] = 'h'; }, false},
      {"descriptor as a blob",
       [](auto& f) { f.conditions[1].value.type = filtering::ValueType::byte_blob; }, false},
      {"provider data", [](auto& f) { f.provider_data = {1}; }, false},
      {"other weight", [](auto& f) { f.weight = 0x10001; }, false},
      {"other context", [](auto& f) { f.raw_context = 8; }, false},
      {"other callout", [](auto& f) { f.callout = gu_key(G2U_ROLE_RELEASE, 4, 0, UdpKeyKind::callout); },
       false},
      {"other id", [](auto& f) { f.filter_id = 42; }, false},
      {"no provider", [](auto& f) { f.provider.reset(); }, false},
  };
  for (const Case& c : cases) {
    auto f = stored;
    c.edit(f);
    EXPECT_EQ(gu_filter_matches(f, expected, 41), c.verifies) << c.name;
  }
  EXPECT_FALSE(gu_filter_matches(stored, expected, 0)) << "no stored id";
}

}  // namespace
}  // namespace quorvan::driver

namespace quorvan::driver {
namespace {

std::function<void(std::uint32_t)> delay_of(platform::kernel::Kernel& kernel) {
  return [&kernel](std::uint32_t ms) { kernel.delay_ms(ms); };
}

std::size_t registered_callouts(const filtering::FilterEngine& engine) {
  std::size_t n = 0;
  for (const std::uint32_t f : {4u, 6u}) {
    for (std::uint32_t role = 1; role <= G2U_ROLES; ++role) {
      n += engine.callout_registered(gu_key(role, f, 0, UdpKeyKind::callout)) ? 1 : 0;
    }
  }
  return n;
}

TEST(UdpNamespace, RegistersItsCalloutsAndOneObserverPerFamily) {
  struct Case {
    std::uint32_t family;
    std::size_t callouts;
    std::size_t observers;
  };
  for (const Case& c : {Case{0, 6, 2}, Case{4, 3, 1}, Case{6, 3, 1}}) {
    platform::kernel::Kernel kernel;
    auto& engine = kernel.wfp;
    UdpNamespace ns(engine, c.family, delay_of(kernel));
    ASSERT_EQ(ns.gu_register(), 0u) << c.family;
    EXPECT_EQ(registered_callouts(engine), c.callouts) << c.family;
    std::size_t observers = 0;
    for (const std::uint32_t f : {4u, 6u}) {
      const auto layer = *gu_layer(G2U_ROLE_DATAGRAM, f);
      const auto found = engine.filters(layer);
      observers += found.size();
      EXPECT_EQ(ns.observer_verified(f), ns.serves(f)) << c.family << "/" << f;
      EXPECT_EQ(ns.datagram_ready(f), ns.serves(f)) << c.family << "/" << f;
    }
    EXPECT_EQ(observers, c.observers) << c.family;

    ns.gu_unregister();
    EXPECT_EQ(registered_callouts(engine), 0u);
    EXPECT_TRUE(engine.filters(filtering::Layer::datagram_data_v4).empty());
    EXPECT_FALSE(engine.provider(G2U_PROVIDER));
  }
}

TEST(UdpNamespace, GuardsItsObserverAndNoticesItsLoss) {
  platform::kernel::Kernel kernel;
  auto& engine = kernel.wfp;
  UdpNamespace ns(engine, 4, delay_of(kernel));
  ASSERT_EQ(ns.gu_register(), 0u);

  // A filter that names the module's callout but is not the module's own is refused.
  const filtering::SessionId other = engine.open_session(true);
  auto foreign = gu_descriptor(G2U_ROLE_DATAGRAM, 4, 0, {}, {});
  foreign.key.data4[0] = 9;
  std::uint64_t id = 0;
  EXPECT_NE(engine.add_filter(other, foreign, &id), filtering::error::kSuccess);

  const std::uint64_t observer = ns.datagram_id(4);
  engine.tamper_filter(observer,
                       [](filtering::Filter& f) { f.flags |= filtering::kFilterFlagIndexed; });
  EXPECT_TRUE(ns.observer_verified(4));
  engine.tamper_filter(observer, [](filtering::Filter& f) { f.flags = 0; });
  EXPECT_FALSE(ns.observer_verified(4)) << "the observer lost its unregistered-callout permit";

  ASSERT_EQ(engine.delete_filter_by_id(*ns.session(), observer), filtering::error::kSuccess);
  EXPECT_FALSE(ns.datagram_ready(4));
  EXPECT_FALSE(ns.observer_verified(4));
}

TEST(UdpNamespace, UnregisteringWithTheEngineStoppedFinishes) {
  platform::kernel::Kernel kernel;
  auto& engine = kernel.wfp;
  UdpNamespace ns(engine, 0, delay_of(kernel));
  ASSERT_EQ(ns.gu_register(), 0u);
  engine.set_running(false);
  ns.gu_unregister();
  EXPECT_EQ(registered_callouts(engine), 0u);
  EXPECT_FALSE(ns.session());

  platform::kernel::Kernel other;
  other.wfp.set_running(false);
  UdpNamespace refused(other.wfp, 4, delay_of(other));
  EXPECT_NE(refused.gu_register(), 0u) << "no session on a stopped engine";
}

// A callout another session's filter still names cannot be unregistered: the release is tried
// again after 10 ms of the kernel's time each time, and ends once that filter goes.
TEST(UdpNamespace, ARefusedUnregistrationIsTriedAgainAfterTheKernelsPause) {
  platform::kernel::Kernel kernel;
  auto& engine = kernel.wfp;
  std::mutex mutex;
  std::condition_variable paused;
  struct Pause {
    std::uint32_t ms;
    std::uint64_t before;
    std::uint64_t after;
  };
  std::vector<Pause> pauses;
  UdpNamespace ns(engine, 4, [&](std::uint32_t ms) {
    const std::uint64_t before = kernel.interrupt_time_ms();
    kernel.delay_ms(ms);
    std::lock_guard guard(mutex);
    pauses.push_back({ms, before, kernel.interrupt_time_ms()});
    paused.notify_all();
  });
  ASSERT_EQ(ns.gu_register(), 0u);
  const auto callout = gu_key(G2U_ROLE_AUTH, 4, 0, UdpKeyKind::callout);
  const filtering::SessionId holder = testing::driver_rig::hold_callout(engine, callout);
  ASSERT_NE(holder, 0u);
  std::thread release([&] { ns.gu_unregister(); });
  bool paused_twice = false;
  {
    std::unique_lock guard(mutex);
    paused_twice = paused.wait_for(guard, std::chrono::seconds(10),
                                   [&] { return pauses.size() >= 2; });
  }
  EXPECT_TRUE(paused_twice) << "the release pauses on the kernel's delay";
  EXPECT_TRUE(engine.callout_registered(callout)) << "never dropped while a filter names it";
  engine.close_session(holder);
  release.join();
  EXPECT_FALSE(engine.callout_registered(callout));
  EXPECT_EQ(registered_callouts(engine), 0u);
  ASSERT_GE(pauses.size(), 2u);
  for (const Pause& p : pauses) {
    EXPECT_EQ(p.ms, 10u);
    EXPECT_GE(p.after, p.before + 10) << "each pause is 10 ms of the kernel's time";
  }
}

}  // namespace
}  // namespace quorvan::driver
