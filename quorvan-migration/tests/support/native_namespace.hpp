#pragma once

// The route coordinator's provider and sublayer as its driver registers them, for the tests of
// the filtering-object inventories.

#include <gtest/gtest.h>

#include "driver/wfp_namespaces.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::migration::test_support {

inline void add_native_namespace_root(platform::filtering::EngineHandle& engine) {
  namespace wfp = platform::filtering;
  const auto& ns = driver::wfp::namespace_table(driver::wfp::Namespace::native);
  wfp::Provider provider;
  provider.key = ns.provider;
  ASSERT_EQ(wfp::provider_add(engine, provider), wfp::error::kSuccess);
  wfp::Sublayer sublayer;
  sublayer.key = ns.sublayer;
  sublayer.provider = ns.provider;
  sublayer.weight = ns.sublayer_weight;
  ASSERT_EQ(wfp::sublayer_add(engine, sublayer), wfp::error::kSuccess);
}

}  // namespace quorvan::migration::test_support
