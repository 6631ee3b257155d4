#include "udp_module.hpp"

#include <gtest/gtest.h>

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
    s.owner_process = 100;
    s.owner_file = 7;
    s.driver = Id16{1};
    s.service = Id16{2};
    s.family = family;
    return s;
  }
  filtering::FilterEngine engine_;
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

}  // namespace
}  // namespace quorvan::driver
