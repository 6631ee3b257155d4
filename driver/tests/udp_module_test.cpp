#include "udp_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "diagnostics_ring.hpp"
#include "driver/native_codes.hpp"
#include "route_store.hpp"

namespace quorvan::driver {
namespace {

using namespace result;

class UdpModuleTest : public ::testing::Test {
 protected:
  UdpModuleSetup setup(std::uint32_t family) {
    UdpModuleSetup s;
    s.engine = &engine_;
    s.store = store_.get();
    s.owner_holds = [this] { return owner_; };
    s.now_ms = [] { return std::uint64_t{1000}; };
    s.delay_ms = [this](std::uint32_t ms) { kernel_.delay_ms(ms); };
    s.owner_process = 100;
    s.owner_file = 7;
    s.driver = Id16{1};
    s.service = Id16{2};
    s.family = family;
    return s;
  }
  platform::kernel::Kernel kernel_;
  filtering::FilterEngine& engine_ = kernel_.wfp;
  std::unique_ptr<RouteStore> store_ = RouteStore::create();
  bool owner_ = true;
};

TEST_F(UdpModuleTest, CreationRefusesABadFamilyASecondModuleAndALostOwner) {
  EXPECT_EQ(UdpModule::create(setup(2)), nullptr);
  owner_ = false;
  EXPECT_EQ(UdpModule::create(setup(4)), nullptr);
  EXPECT_TRUE(engine_.filters().empty()) << "a refused module leaves nothing behind";
  owner_ = true;
  auto first = UdpModule::create(setup(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(engine_.filters().size(), 2u);  // one datagram observer per family
  EXPECT_EQ(UdpModule::create(setup(4)), nullptr);
  first.reset();
  EXPECT_TRUE(engine_.filters().empty());
  EXPECT_NE(UdpModule::create(setup(4)), nullptr);
}

// A scope the store holds no published row for is never taken, and the slot it took stays
// fenced; a fenced id (published or not) can never be published later, and 64 slots are all a
// module ever has.
TEST_F(UdpModuleTest, AFencedOrUnpublishedScopeIsNeverTakenAndSlotsAreNeverReturned) {
  auto module = UdpModule::create(setup(4));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->publish(0), G2_NOT_VERIFIED);
  EXPECT_EQ(module->publish(5), G2_NOT_VERIFIED);
  EXPECT_TRUE(module->fenced(5));
  EXPECT_EQ(module->publish(5), G2_NOT_VERIFIED);
  module->fence(6);  // a tombstone
  EXPECT_TRUE(module->fenced(6));
  EXPECT_EQ(module->publish(6), G2_NOT_VERIFIED);
  // Nothing of a scope that never got filters holds its retirement.
  EXPECT_EQ(module->retire(6), G2_OK);
  EXPECT_EQ(module->retire(99), G2_OK) << "retirement of an unknown id fences it first";
  for (std::uint64_t id = 100; id < 161; ++id) module->fence(id);
  EXPECT_EQ(module->retire(161), G2_NOT_VERIFIED) << "no slot left for the id";
  EXPECT_EQ(module->status(5), G2_NOT_VERIFIED);
  EXPECT_EQ(module->drain_state(161).io, 0u);
}

TEST_F(UdpModuleTest, AFilterNamingTheModulesAuthCalloutThatIsNotAScopesOwnIsRefused) {
  auto module = UdpModule::create(setup(4));
  ASSERT_NE(module, nullptr);
  const auto session = engine_.open_session(true);
  std::uint64_t id = 0;
  const Bytes app{'\\', 0, 'g', 0, 0, 0};
  EXPECT_NE(engine_.add_filter(session, gu_descriptor(G2U_ROLE_AUTH, 4, 7, app, Bytes(64, 1)), &id),
            filtering::error::kSuccess);
  EXPECT_FALSE(engine_.filter_by_key(gu_key(G2U_ROLE_AUTH, 4, 7, UdpKeyKind::filter)));
}

// The teardown stall details (kind 26, STATUS_TIMEOUT) the ring holds, oldest first.
std::vector<std::uint32_t> teardown_stalls(DiagnosticsRing& ring) {
  std::vector<std::uint32_t> details;
  std::vector<std::uint8_t> buffer(4736);
  std::uint32_t written = 0;
  if (ring.query(encode(Eqt2{1, Id16{9}, 0, 16, 0}), 0, {}, buffer, written) != 0) return details;
  const auto page = decode_eqr2(ByteView(buffer.data(), written));
  if (!page.ok()) return details;
  for (const auto& e : page->entries) {
    if (e.kind() == 26 && e.status() == 0x102u) details.push_back(e.detail());
  }
  return details;
}

// A module serving both families injects through two handles; teardown waits for each handle
// the engine still refuses to destroy, never giving up, and reports each stall once after 30 s.
TEST_F(UdpModuleTest, TeardownWaitsForEachRefusedInjectionHandleAndReportsEachStallOnce) {
  auto ring = DiagnosticsRing::create(Id16{1}, Id16{2});
  std::atomic<std::uint64_t> now{1000};
  UdpModuleSetup s = setup(0);
  s.diagnostics = ring.get();
  s.now_ms = [&now] { return now.load(); };
  // The engine numbers its handles in order: the module's two are the next ones.
  const std::uint64_t before = engine_.create_injection_handle();
  auto module = UdpModule::create(s);
  ASSERT_NE(module, nullptr);
  const std::uint64_t first = before + 1;
  const std::uint64_t second = before + 2;
  engine_.hold_injection_handle(first, true);
  engine_.hold_injection_handle(second, true);
  std::atomic<bool> destroyed{false};
  std::thread teardown([&] {
    module.reset();
    destroyed = true;
  });
  // Waits (in real time) until the ring holds `count` stalls, while the model's clock runs.
  auto advance_until = [&](std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (teardown_stalls(*ring).size() < count && std::chrono::steady_clock::now() < until) {
      now += 1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  advance_until(1);
  EXPECT_EQ(teardown_stalls(*ring), std::vector<std::uint32_t>{3});
  now += 60000;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(teardown_stalls(*ring).size(), 1u) << "one report however long the wait";
  EXPECT_FALSE(destroyed) << "a refused handle is never given up on";
  engine_.hold_injection_handle(first, false);
  advance_until(2);
  EXPECT_EQ(teardown_stalls(*ring), (std::vector<std::uint32_t>{3, 4}));
  engine_.hold_injection_handle(second, false);
  teardown.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(engine_.destroy_injection_handle(first), filtering::error::kInvalidParameter)
      << "destroyed once";
  EXPECT_EQ(engine_.inject_receive(second, 1, 6, Bytes(48, 0x60), 1, 1, 0, [](std::uint32_t) {}),
            filtering::error::kInvalidParameter)
      << "a destroyed handle injects nothing";
}

}  // namespace
}  // namespace quorvan::driver
