#pragma once

// The recovery tool's read-only look at the filtering engine: one engine session and read-only
// transaction, every provider, sublayer, callout, filter and provider context enumerated, the
// product's objects recognised, checked against the exact shape the driver and the route service
// give them and counted, then the expected objects read by key and the driver's sessions listed.
// Nothing is added, deleted or changed, and the transaction is aborted.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/tree.hpp"
#include "base/result.hpp"
#include "platform/model/filter_engine.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {

// Why an inspection did not finish: the failing step (its code when it has one, and in `further`
// the enumeration handles whose release failed on the way), the clean-up codes of a failure
// that came before the clean-up, and the whole inspection when only its ending failed.
struct WfpInspectionFailure {
  InspectionError error;
  std::optional<std::uint32_t> transaction_abort_error;
  std::optional<std::uint32_t> engine_close_error;
  std::optional<WfpInspection> partial_inspection;
};

base::Result<WfpInspection, WfpInspectionFailure> inspect_wfp_read_only();

// A filter found under one of the driver's filter keys (`index` its Data3, the key's Data4 the
// scope) has exactly the descriptor the driver adds for it: provider, sublayer, layer, flags,
// action and callout, raw context, weight and the conditions with their values' shapes (the
// user condition's descriptor naming a user account for a game's filter, the route service for
// a shared native one).
bool filter_is_exact(const platform::filtering::Filter& filter, const WfpModule& module,
                     std::uint32_t index);

// "quorvan-gen2-wfp-inspection/5": compact, keys in the report's order, no line break.
std::string write_wfp_inspection_report(const WfpInspection& inspection);
// The same objects as trees, written with their keys sorted, for the error report.
base::json::Tree wfp_inspection_value(const WfpInspection& inspection);
base::json::Tree inspection_error_value(const WfpInspectionFailure& failure);
// "quorvan-gen2-wfp-inspection-error/1" around the failure, keys sorted, no line break.
std::string write_wfp_inspection_error_report(const WfpInspectionFailure& failure);

}  // namespace quorvan::migration
