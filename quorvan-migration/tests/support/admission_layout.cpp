/*
 * Builds the provider, sublayer, callout, filter and provider context records in memory, adds them
 * to the filtering engine and later counts what the engine still holds. lay_down opens an engine
 * handle of its own and adds parents before the objects that name them, after one unrelated
 * sublayer and filter. left_in_engine looks up the keys of the layout it is given, so it needs the
 * same layout that was laid down. The unrelated filter's key is fixed in unrelated_filter, which
 * is how both functions agree on it without passing it along.
 */
#include "support/admission_layout.hpp"

#include <gtest/gtest.h>

#include "base/little_endian.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration::testing {
namespace {

// The selection goes into data4 least significant byte first: 0x0102030405060708 is stored as 08
// 07 06 05 04 03 02 01. Keys of one data1 and index are told apart by these eight bytes alone.
Guid family_key(std::uint32_t data1, std::uint16_t index, std::uint64_t selection) {
  Guid key;
  key.data1 = data1;
  key.data2 = 3;
  key.data3 = index;
  base::store_le<std::uint64_t>(key.data4.data(), selection);
  return key;
}

wfp::Filter unrelated_filter() {
  wfp::Filter filter;
  filter.key = family_key(0x12345678, 1, 9);
  filter.sublayer = family_key(0x12345679, 1, 0);
  filter.layer = wfp::Layer::auth_connect_v4;
  filter.action = wfp::ActionType::permit;
  return filter;
}

}  // namespace

Layout driver_layout(const Id16& installation) {
  Layout layout;
  layout.provider.key = admission_provider_key();
  layout.provider.flags = wfp::kProviderFlagPersistent;
  layout.provider.provider_data.assign(installation.begin(), installation.end());
  layout.provider.service_name = "QuorvanGen2RouteService";
  layout.sublayer.key = admission_sublayer_key();
  layout.sublayer.provider = admission_provider_key();
  layout.sublayer.flags = wfp::kSublayerFlagPersistent;
  layout.sublayer.weight = 0x6000;
  // Roles count from 1, and each adds one callout and the filter that names it, so entry role - 1
  // of both vectors belongs to the same role.
  for (std::uint16_t role = 1; role <= kAdmissionCallouts; ++role) {
    wfp::Callout callout;
    callout.key = admission_callout_key(role);
    callout.provider = admission_provider_key();
    callout.applicable_layer = *admission_callout_layer(role);
    callout.flags = wfp::kCalloutFlagPersistent;
    layout.callouts.push_back(callout);
    wfp::Filter filter;
    filter.key = family_key(kAdmissionFilterData1, role, kLiveSelection);
    filter.provider = admission_provider_key();
    filter.sublayer = admission_sublayer_key();
    filter.layer = *admission_callout_layer(role);
    // Roles 1 and 2 may decide on traffic, so their filters permit while the callout is not
    // registered instead of blocking. The higher roles only inspect and give no verdict, so they
    // do without that flag.
    filter.flags = role <= 2 ? wfp::kFilterFlagPersistent |
                                   wfp::kFilterFlagPermitIfCalloutUnregistered
                             : wfp::kFilterFlagPersistent;
    filter.weight = 15;
    filter.action =
        role <= 2 ? wfp::ActionType::callout_unknown : wfp::ActionType::callout_inspection;
    filter.callout = admission_callout_key(role);
    filter.raw_context = kLiveSelection;
    filter.provider_data = {0x50, 0x52};
    layout.filters.push_back(filter);
  }
  // The two contexts share data1 and index and differ in the selection within their key. Only the
  // live selection also appears in the filters above.
  for (std::uint64_t selection : {kLiveSelection, kRetiredSelection}) {
    wfp::ProviderContext context;
    context.key = family_key(kAdmissionFilterData1, kAdmissionContextIndex, selection);
    context.provider = admission_provider_key();
    context.flags = wfp::kProviderContextFlagPersistent;
    context.type = wfp::kGeneralContext;
    context.data = {1, 2, 3};
    layout.contexts.push_back(context);
  }
  return layout;
}

void lay_down(const Layout& layout) {
  auto opened = wfp::engine_open();
  ASSERT_TRUE(opened.ok());
  wfp::EngineHandle& engine = opened.value();
  // The unrelated filter names a sublayer of its own, which has to be in the engine before the
  // filter is added.
  wfp::Sublayer other;
  other.key = unrelated_filter().sublayer;
  ASSERT_EQ(wfp::sublayer_add(engine, other), wfp::error::kSuccess);
  ASSERT_EQ(wfp::filter_add(engine, unrelated_filter()), wfp::error::kSuccess);
  ASSERT_EQ(wfp::provider_add(engine, layout.provider), wfp::error::kSuccess);
  ASSERT_EQ(wfp::sublayer_add(engine, layout.sublayer), wfp::error::kSuccess);
  for (const auto& callout : layout.callouts) {
    ASSERT_EQ(wfp::callout_add(engine, callout), wfp::error::kSuccess);
  }
  for (const auto& filter : layout.filters) {
    ASSERT_EQ(wfp::filter_add(engine, filter), wfp::error::kSuccess);
  }
  for (const auto& context : layout.contexts) {
    ASSERT_EQ(wfp::provider_context_add(engine, context), wfp::error::kSuccess);
  }
}

// A failed open gives zero and false. Zero alone therefore also fits a layout that was fully
// removed, and it is the unrelated flag that tells the two apart.
Left left_in_engine(const Layout& layout) {
  Left left;
  auto opened = wfp::engine_open();
  if (!opened.ok()) return left;
  const wfp::EngineHandle& engine = opened.value();
  left.admission += wfp::provider_get_by_key(engine, layout.provider.key).object ? 1 : 0;
  left.admission += wfp::sublayer_get_by_key(engine, layout.sublayer.key).object ? 1 : 0;
  for (const auto& c : layout.callouts) {
    left.admission += wfp::callout_get_by_key(engine, c.key).object ? 1 : 0;
  }
  for (const auto& f : layout.filters) {
    left.admission += wfp::filter_get_by_key(engine, f.key).object ? 1 : 0;
  }
  // Contexts are counted by enumeration, not by key, so one that is not in the layout counts too.
  // If the enumeration cannot be created, contexts add nothing to the count.
  auto contexts = wfp::create_enum_handle(engine, wfp::ObjectKind::provider_context);
  if (contexts.ok()) {
    std::vector<wfp::ProviderContext> page;
    (void)wfp::enum_page(contexts.value(), 128, page);
    left.admission += page.size();
  }
  left.unrelated = wfp::filter_get_by_key(engine, unrelated_filter().key).object.has_value();
  return left;
}

}  // namespace quorvan::migration::testing
