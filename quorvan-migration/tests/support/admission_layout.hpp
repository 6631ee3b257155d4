#pragma once

// The driver's admission objects laid into the machine's engine as the driver lays them, for the
// tests of the admission reclaim, and what of them is left afterwards.

#include <cstdint>
#include <vector>

#include "platform/model/filter_engine.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration::testing {

namespace wfp = platform::filtering;

inline constexpr std::uint64_t kLiveSelection = 0x0102030405060708;
inline constexpr std::uint64_t kRetiredSelection = 0x1112131415161718;

// The namespace of an installation, the six filters and the context of a live selection, and a
// retired selection's context.
struct Layout {
  wfp::Provider provider;
  wfp::Sublayer sublayer;
  std::vector<wfp::Callout> callouts;
  std::vector<wfp::Filter> filters;
  std::vector<wfp::ProviderContext> contexts;
  std::size_t size() const { return 2 + callouts.size() + filters.size() + contexts.size(); }
};
Layout driver_layout(const Id16& installation);

// Adds the layout and, beside it, a filter of another product; a failed add fails the test.
void lay_down(const Layout& layout);

// How many of the layout's objects are left, and whether the other product's filter still is.
struct Left {
  std::size_t admission = 0;
  bool unrelated = false;
};
Left left_in_engine(const Layout& layout);

}  // namespace quorvan::migration::testing
