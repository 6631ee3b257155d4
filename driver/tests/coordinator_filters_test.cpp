#include "coordinator_filters.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvan::driver {
namespace {

const Bytes kApp{'\\', 0, 'g', 0, 0, 0};
const Bytes kSd(20, 0x11);

// An engine with the coordinator's provider, sublayer and registered IPv4 callouts, each callout
// judging filters through the table's notify.
class Filters : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = engine_.open_session(true);
    ASSERT_EQ(engine_.add_provider(session_, {G2C_PROVIDER_INIT, "p", 0, {}, {}}), 0u);
    ASSERT_EQ(engine_.add_sublayer(session_, {G2C_SUBLAYER_INIT, "s", G2C_PROVIDER_INIT, 0, {}, 1}),
              0u);
    for (std::uint32_t role = 1; role <= G2C_ROLES; ++role) {
      const filtering::Guid key = gc_key(role, 4, 0, KeyKind::callout);
      std::uint32_t id = 0;
      ASSERT_EQ(engine_.register_callout(
                    key,
                    [this](filtering::NotifyType type, const filtering::Filter& f) {
                      return table_.gc_notify(true, false, type, &f, losses_);
                    },
                    &id),
                0u);
      ASSERT_EQ(engine_.add_callout(session_, {key, "c", G2C_PROVIDER_INIT,
                                               *gc_layer(role, 4), 0, {}, 0}),
                0u);
      table_.set_callout_id(role, 4, id);
    }
  }
  CoordinatorFilters::Added add(std::uint32_t role, std::uint64_t scope, std::uint32_t family = 4) {
    return table_.gc_add_filter(engine_, session_, role, family, scope, kApp, kSd,
                                gc_conditions(kApp, kSd), 0);
  }

  filtering::FilterEngine engine_;
  filtering::SessionId session_ = 0;
  CoordinatorFilters table_{4};
  std::vector<FilterLoss> losses_;
};

TEST(CoordinatorKeys, KeysFollowRoleFamilyAndScope) {
  EXPECT_EQ(gc_key(G2B_ORIGINAL_AUTH, 4, 0, KeyKind::callout).text(),
            "{a7e2c002-0002-0001-0000-000000000000}");
  EXPECT_EQ(gc_key(G2B_ORIGINAL_AUTH, 4, 1, KeyKind::filter).text(),
            "{a7e2f002-0002-0001-0100-000000000000}");
  EXPECT_EQ(gc_key(G2B_GAME_RELEASE, 6, 0x0102, KeyKind::filter).text(),
            "{a7e2f002-0002-0018-0201-000000000000}");
  EXPECT_EQ(gc_layer(G2B_REDIRECT, 6), filtering::Layer::connect_redirect_v6);
  EXPECT_EQ(gc_layer(13, 4), std::nullopt);
  EXPECT_EQ(CoordinatorFilters(0).gc_callout_index(G2B_ACCEPT, 6), 13u);
  EXPECT_EQ(CoordinatorFilters(6).gc_callout_index(G2B_ACCEPT, 6), 1u);
}

TEST_F(Filters, AddedFilterMatchesItsDescriptorUntilChangedOutside) {
  auto added = add(G2B_ORIGINAL_AUTH, 7);
  ASSERT_EQ(added.status, 0u);
  ASSERT_TRUE(added.entry.has_value());
  const auto entry = table_.entry(*added.entry);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->installed);
  EXPECT_EQ(entry->binding.application_role, G2B_GAME_ROLE);
  EXPECT_EQ(entry->binding.callout_id, table_.callout_id(G2B_ORIGINAL_AUTH, 4));
  const std::uint64_t id = entry->binding.native_filter_id;
  auto installed = engine_.filter_by_id(id);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->name, kScopedFilterName);
  EXPECT_EQ(installed->action, filtering::ActionType::callout_unknown);
  EXPECT_EQ(installed->raw_context, 7u);
  EXPECT_TRUE(table_.gc_inventory(engine_, *added.entry, kApp, kSd));
  EXPECT_FALSE(table_.gc_inventory(engine_, *added.entry, kApp, Bytes(20, 0x12)));

  struct Change {
    const char* name;
    std::function<void(filtering::Filter&)> change;
    bool still_good;
  };
  const Change changes[] = {
      {"indexed flag", [](filtering::Filter& f) { f.flags = filtering::kFilterFlagIndexed; }, true},
      {"other flag", [](filtering::Filter& f) { f.flags = filtering::kFilterFlagPersistent; }, false},
      {"weight", [](filtering::Filter& f) { f.weight = 0x10001; }, false},
      {"context", [](filtering::Filter& f) { f.raw_context = 8; }, false},
      {"protocol", [](filtering::Filter& f) { f.conditions[2].value.number = 17; }, false},
      {"provider data", [](filtering::Filter& f) { f.provider_data = {1}; }, false},
  };
  for (const auto& c : changes) {
    const filtering::Filter before = *engine_.filter_by_id(id);
    engine_.tamper_filter(id, c.change);
    EXPECT_EQ(table_.gc_inventory(engine_, *added.entry, kApp, kSd), c.still_good) << c.name;
    engine_.tamper_filter(id, [&](filtering::Filter& f) { f = before; });
  }
  // A callout no longer registered fails the inventory too.
  const filtering::Guid callout = gc_key(G2B_ORIGINAL_AUTH, 4, 0, KeyKind::callout);
  ASSERT_EQ(engine_.delete_filter_by_id(session_, id), 0u);
  EXPECT_FALSE(table_.gc_inventory(engine_, *added.entry, kApp, kSd));
  ASSERT_EQ(engine_.unregister_callout(callout), 0u);
}

TEST_F(Filters, ListenerFilterCarriesTwoConditionsAndInspects) {
  auto added = add(G2B_LISTENER, 0);
  ASSERT_EQ(added.status, 0u);
  auto installed = engine_.filter_by_id(table_.entry(*added.entry)->binding.native_filter_id);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->conditions.size(), 2u);
  EXPECT_EQ(installed->action, filtering::ActionType::callout_inspection);
  EXPECT_EQ(installed->conditions[1].value.type, filtering::ValueType::security_descriptor);
  EXPECT_TRUE(table_.gc_inventory(engine_, *added.entry, kApp, kSd));
}

TEST_F(Filters, WrongFamilyIsRefused) {
  auto added = add(G2B_ORIGINAL_AUTH, 1, 6);
  EXPECT_EQ(added.status, 0xC000009Au);
  EXPECT_FALSE(added.entry.has_value());
  EXPECT_EQ(table_.count(), 0u);
}

TEST_F(Filters, ForeignFilterOnACoordinatorCalloutIsRefused) {
  filtering::Filter foreign = CoordinatorFilters::gc_descriptor(
      FilterEntry{{}, filtering::Guid{0x1234}, 0, false, false}, kApp, kSd);
  foreign.callout = gc_key(G2B_ORIGINAL_AUTH, 4, 0, KeyKind::callout);
  EXPECT_EQ(engine_.add_filter(session_, foreign, nullptr), 0xC0000022u);
  EXPECT_TRUE(engine_.filters().empty());
}

TEST_F(Filters, DeletionOutsideTheDriverIsNeverSilent) {
  auto scoped = add(G2B_REDIRECT, 9);
  auto service = add(G2B_ACCEPT, 0);
  ASSERT_EQ(scoped.status, 0u);
  ASSERT_EQ(service.status, 0u);
  ASSERT_EQ(engine_.delete_filter_by_id(
                session_, table_.entry(*scoped.entry)->binding.native_filter_id),
            0u);
  ASSERT_EQ(engine_.delete_filter_by_id(
                session_, table_.entry(*service.entry)->binding.native_filter_id),
            0u);
  ASSERT_EQ(losses_.size(), 2u);
  EXPECT_EQ(losses_[0].scope, 9u);
  EXPECT_FALSE(losses_[0].service);
  EXPECT_TRUE(losses_[1].service);
  EXPECT_FALSE(table_.entry(*scoped.entry)->installed);
}

TEST_F(Filters, TheTableOnlyGrows) {
  for (std::size_t i = 0; i < GC_FILTERS; ++i) {
    auto added = add(G2B_ORIGINAL_AUTH, i + 1);
    ASSERT_EQ(added.status, 0u) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(engine_.delete_filter_by_id(
                    session_, table_.entry(*added.entry)->binding.native_filter_id),
                0u);
    }
  }
  EXPECT_EQ(add(G2B_ORIGINAL_AUTH, 10000).status, 0xC000009Au);
  EXPECT_EQ(table_.count(), GC_FILTERS);
}

}  // namespace
}  // namespace quorvan::driver
