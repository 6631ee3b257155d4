/*
 * Checks that the product's Windows Filtering Platform providers, sublayers and callouts are gone
 * from the engine. A table of driver namespaces is expanded into concrete GUIDs, a list of literal
 * keys is appended, and the keys are looked up one by one inside a single read-only transaction.
 * The walk stops at the first key that isn't plainly absent. The transaction and the engine are
 * ended before the result goes back, and a caller may also pass a key list of its own.
 */
#include "quorvan_migration/wfp_namespace.hpp"

#include <array>

namespace quorvan::migration {
namespace {

namespace f = platform::filtering;

constexpr std::uint8_t kProvider = 0;
constexpr std::uint8_t kSublayer = 1;
constexpr std::uint8_t kCallout = 2;

constexpr f::Guid guid(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
                       std::array<std::uint8_t, 8> data4) {
  f::Guid g;
  g.data1 = data1;
  g.data2 = data2;
  g.data3 = data3;
  g.data4 = data4;
  return g;
}

// One driver namespace: its provider and sublayer share everything but the first word; a
// callout key is {callout word, schema, number, zero}.
struct DriverNamespace {
  std::uint32_t provider;
  std::uint32_t sublayer;
  std::uint16_t schema;
  std::uint16_t data3;
  std::array<std::uint8_t, 8> data4;
  std::uint32_t callout;
  // Counts callout keys, not roles: twelve native roles with two families each make 24. The
  // numbers in the keys run from 1 up to and including this value.
  std::uint16_t callouts;
};

// The UDP and admission rows both use schema 3 and 0x5003, so their keys are told apart by the
// first words and data4.
constexpr std::array<DriverNamespace, 5> kNamespaces = {{
    // historical: one callout per role, four roles
    {0xA7E2A001,
     0xA7E2A002,
     1,
     0x5001,
     {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x01},
     0xA7E2C001,
     4},
    // native: twelve roles, IPv4 and IPv6 each
    {0xA7E2A001,
     0xA7E2A002,
     2,
     0x5002,
     {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x02},
     0xA7E2C002,
     24},
    // stream: two roles
    {0xA7E4A001,
     0xA7E4A002,
     4,
     0x5004,
     {0xa4, 0x70, 0x31, 0x6d, 0xc4, 0x9e, 0x11, 0x04},
     0xA7E4C004,
     4},
    // UDP: three roles
    {0xA7E3A001,
     0xA7E3A002,
     3,
     0x5003,
     {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03},
     0xA7E3C003,
     6},
    // admission objects, which the driver keeps durably: six roles
    {0xA7E2A501,
     0xA7E2A502,
     3,
     0x5003,
     {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x03},
     0xA7E2C503,
     6},
}};

constexpr std::array<WfpNamespaceKey, 9> kDevelopmentKeys = {{
    {guid(0x15d4d44d, 0x9bfb, 0x4f24, {0x99, 0xf1, 0xd5, 0xe1, 0x4a, 0xc8, 0xe9, 0x20}), kProvider},
    {guid(0x777ac48f, 0x02e6, 0x49fa, {0xbf, 0x33, 0xae, 0x32, 0x07, 0xcb, 0xad, 0x32}), kSublayer},
    {guid(0x5c2f0b8e, 0x6e7a, 0x4c55, {0x9a, 0x47, 0x2b, 0x8f, 0x3d, 0x1e, 0x6a, 0x10}), kSublayer},
    {guid(0x9a818862, 0x994c, 0x474f, {0xbd, 0xc5, 0x98, 0x6e, 0x40, 0xa3, 0x9f, 0x67}), kCallout},
    {guid(0x78af3fa1, 0x928e, 0x41bd, {0xa2, 0x66, 0x90, 0x24, 0x51, 0xe0, 0x6e, 0x8b}), kCallout},
    {guid(0x6f078b2e, 0x3188, 0x49f0, {0xab, 0x3f, 0x86, 0x32, 0x2b, 0x20, 0xc0, 0x4e}), kCallout},
    {guid(0xf570723c, 0x3645, 0x4596, {0x9c, 0xc1, 0x66, 0xb4, 0xb8, 0x98, 0x39, 0xf6}), kCallout},
    {guid(0x770a4490, 0xd549, 0x49ab, {0xa5, 0x57, 0xdb, 0xa8, 0x29, 0x2e, 0xf4, 0xa4}), kCallout},
    {guid(0x3501dd7a, 0xeef6, 0x4bfd, {0x9a, 0x9a, 0x99, 0x7d, 0xa2, 0x8d, 0x42, 0xa9}), kCallout},
}};

std::uint32_t not_found_code(std::uint8_t kind) {
  if (kind == kProvider) return f::error::kProviderNotFound;
  if (kind == kSublayer) return f::error::kSublayerNotFound;
  return f::error::kCalloutNotFound;
}

std::string lookup_tag(std::uint8_t kind) {
  if (kind == kProvider) return "FwpmProviderGetByKey0.public_absence";
  if (kind == kSublayer) return "FwpmSubLayerGetByKey0.public_absence";
  return "FwpmCalloutGetByKey0.public_absence";
}

base::Result<void, MigrationError> walk_keys(const f::EngineHandle& engine,
                                             const std::vector<WfpNamespaceKey>& keys) {
  for (const WfpNamespaceKey& entry : keys) {
    const WfpProbe probe = probe_wfp_object_by_key(engine, entry.key, entry.kind);
    // Absence takes both signs: nothing came back, and the status is the not-found code of this
    // very kind. A callout lookup answering with the provider's code doesn't pass.
    if (!probe.returned && probe.status == not_found_code(entry.kind)) continue;
    // Success means the key is in use or the answer contradicts itself, as does a not-found code
    // that comes with an object. Other statuses say nothing about the key and are passed on with
    // their code below.
    if (probe.status == f::error::kSuccess || probe.status == not_found_code(entry.kind)) {
      return base::fail(MigrationError::Evidence);
    }
    return base::fail(MigrationError::native(lookup_tag(entry.kind), probe.status));
  }
  return {};
}

}  // namespace

// Yields 63 keys: two roots for each of five namespaces, 4 + 24 + 4 + 6 + 6 = 44 callouts, and
// nine literal keys.
std::vector<WfpNamespaceKey> product_wfp_root_keys() {
  std::vector<WfpNamespaceKey> keys;
  for (const DriverNamespace& n : kNamespaces) {
    // The second word is the same in each row, so the historical provider becomes
    // a7e2a001-bfc9-5001-a270-316dc29e1101.
    keys.push_back({guid(n.provider, 0xbfc9, n.data3, n.data4), kProvider});
    keys.push_back({guid(n.sublayer, 0xbfc9, n.data3, n.data4), kSublayer});
    for (std::uint16_t number = 1; number <= n.callouts; ++number) {
      // The fifth native callout, for example, is {0xA7E2C002, 2, 5, zeros}.
      keys.push_back({guid(n.callout, n.schema, number, {}), kCallout});
    }
  }
  keys.insert(keys.end(), kDevelopmentKeys.begin(), kDevelopmentKeys.end());
  return keys;
}

base::Result<void, MigrationError> verify_wfp_keys_absent(
    const std::vector<WfpNamespaceKey>& keys) {
  auto opened = f::engine_open();
  if (!opened.ok()) {
    return base::fail(MigrationError::native("FwpmEngineOpen0.public_absence", opened.error()));
  }
  f::EngineHandle engine = std::move(opened).value();
  if (!engine.valid()) return base::fail(MigrationError::Evidence);
  // One transaction gives the lookups a single consistent view of the engine. If it can't begin,
  // the engine is still closed, and the begin status is reported whatever the close returned.
  if (const auto status = f::transaction_begin(engine, f::kTransactionReadOnly);
      status != f::error::kSuccess) {
    (void)f::engine_close(engine);
    return base::fail(MigrationError::native("FwpmTransactionBegin0.public_absence", status));
  }
  auto outcome = walk_keys(engine, keys);
  // The transaction is aborted and the engine closed whatever the walk found; their failure
  // replaces its outcome.
  const std::uint32_t aborted = f::transaction_abort(engine);
  const std::uint32_t closed = f::engine_close(engine);
  // When several steps fail, the abort's error comes first, then the close's, then the walk's.
  if (aborted != f::error::kSuccess) {
    return base::fail(MigrationError::native("FwpmTransactionAbort0.public_absence", aborted));
  }
  if (closed != f::error::kSuccess) {
    return base::fail(MigrationError::native("FwpmEngineClose0.public_absence", closed));
  }
  return outcome;
}

base::Result<void, MigrationError> verify_wfp_namespace_absent() {
  return verify_wfp_keys_absent(product_wfp_root_keys());
}

}  // namespace quorvan::migration
