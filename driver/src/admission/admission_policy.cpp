// The installation policy check (action 8): the namespace's objects and the stored policy
// contexts read in one read-only transaction and held against the rows, byte for byte.

#include "admission_coordinator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver {

using namespace admission_detail;
using namespace result;

std::uint32_t AdmissionPolicy::installation_policy(ByteView request) {
  // The wire, field by field; the first bad one is the sub-code.
  t_.diag_.phase = kPhaseNamespace;
  const auto read = read_installation_policy_layout(request);
  const InstallationPolicyHeader policy = read ? read->record : InstallationPolicyHeader{};
  const auto zero = [](const auto& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  };
  std::uint32_t wire = 0;
  if (!read) {
    wire = 1;
  } else if (!read->header) {
    wire = 2;
  } else if (policy.request_id == 0) {
    wire = 3;
  } else if (!read->action) {
    wire = 4;
  } else if (!read->leading_clear) {
    wire = 5;
  } else if (zero(policy.installation)) {
    wire = 6;
  } else if (policy.image_size < 1 || policy.image_size > 0x10000000) {
    wire = 7;
  } else if (zero(policy.image_digest)) {
    wire = 8;
  } else if (!read->trailing_clear) {
    wire = 9;
  }
  if (wire != 0)
    return refusals_.fail(admission_step::G2A_KIND_PREFILTER, kStepPolicyWire, kNoPlace, wire, 0);
  const Id16 installation = policy.installation;
  // As every open outside a cleanup, this one creates a missing namespace: on a machine where
  // nothing was selected yet, the empty namespace is exactly what the owner holds.
  const std::uint32_t opened = opening_.open(installation, true);
  t_.diag_.phase = kPhaseNamespace;
  if (opened == G2_NOT_FOUND) {
    // During a cleanup nothing is created, so nothing is attested.
    return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepNsProviderGet, kNoPlace, 0, 1,
                          platform::filtering::error::kProviderNotFound);
  }
  if (opened != G2_OK) return opened;
  // The whole check is one observation only if the engine's state did not change meanwhile.
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(t_.mutex_);
    epoch = t_.bfe_epoch_;
  }
  // Other sessions' writers are kept out while the check reads, as the writer lock keeps out
  // the owner's own.
  if (const std::uint32_t s = t_.kernel_.wfp.begin(t_.session_, filtering::kTransactionReadOnly);
      s != 0) {
    return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepPolicyTxnBegin, kNoPlace, 0, 0,
                          s);
  }
  std::uint32_t result = policy_observe(installation, epoch);
  // Nothing was changed, so the transaction is only ended; it must end all the same.
  if (const std::uint32_t s = t_.kernel_.wfp.abort(t_.session_); s != 0) {
    result = refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepPolicyTxnAbort, kNoPlace, 0,
                            0, s);
  }
  return result;
}

std::uint32_t AdmissionPolicy::policy_observe(const Id16& installation, std::uint64_t epoch) {
  // The namespace (read by the open), then every row's filters by exact key, and nothing
  // foreign.
  t_.diag_.phase = kPhasePolicyInventory;
  std::vector<PolicyRow> rows;
  {
    std::lock_guard guard(t_.mutex_);
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      if (t_.rows_[i].record.selection == 0) continue;
      rows.emplace_back(static_cast<std::uint32_t>(i), t_.rows_[i].record, t_.rows_[i].active,
                        t_.rows_[i].filters);
    }
  }
  // No context of another type under the admission provider.
  for (std::uint32_t type = 0; type <= 13; ++type) {
    if (type == filtering::kGeneralContext) continue;
    const auto other = t_.kernel_.wfp.provider_contexts(admission::kProvider, type);
    if (!other.empty()) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepShapeCtxPresent, kNoPlace,
                            type, 0);
    }
  }
  if (const std::uint32_t contexts = policy_contexts(installation, rows); contexts != G2_OK) {
    return contexts;
  }
  for (const auto& [i, record, active, ids] : rows) {
    if (const auto refused = admission::ga_inventory_row(t_.kernel_.wfp, record, active, ids, i)) {
      return refusals_.refuse(*refused);
    }
  }
  const auto known = [&](const filtering::Filter& f, std::uint32_t role) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
      return std::get<2>(r) && std::get<3>(r)[role] == f.filter_id && f.filter_id != 0;
    });
  };
  if (const auto refused = admission::ga_foreign_filters(t_.kernel_.wfp, known)) {
    return refusals_.refuse(*refused);
  }
  t_.diag_.phase = kPhasePolicyFinal;
  if (!t_.kernel_.wfp.running()) {
    return refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepPolicyBfeState, kNoPlace, 0,
                          1);
  }
  std::lock_guard guard(t_.mutex_);
  const std::uint32_t state = !t_.operational_                                             ? 1
                              : t_.removing_                                               ? 2
                              : t_.attached_ == nullptr                                    ? 3
                              : !t_.query_                                                 ? 4
                              : t_.bfe_epoch_ != epoch                                     ? 6
                              : t_.bfe_epoch_ == std::numeric_limits<std::uint64_t>::max() ? 7
                                                                                           : 0;
  if (state != 0) {
    return refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepPolicyState, kNoPlace, state,
                          0);
  }
  return G2_OK;
}

// Every stored context is a row this owner holds, byte for byte, and every row has one.
std::uint32_t AdmissionPolicy::policy_contexts(const Id16& installation,
                                               const std::vector<PolicyRow>& rows) {
  const auto contexts =
      t_.kernel_.wfp.provider_contexts(admission::kProvider, filtering::kGeneralContext);
  if (contexts.size() > admission::kRows) {
    return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxOverflow, kNoPlace,
                          static_cast<std::uint32_t>(contexts.size()), 0);
  }
  std::vector<bool> matched(rows.size(), false);
  for (std::uint32_t j = 0; j < contexts.size(); ++j) {
    const auto& c = contexts[j];
    if (c.data.empty()) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxEntry, j, 0, 1);
    }
    const auto binding = admission::request_policy(c.data);
    std::uint32_t value = 0;
    const std::uint32_t reason = !binding ? 9
                                 : binding->installation != installation
                                     ? 10
                                     : admission::ga_context_refusal(c, binding->selection, value);
    if (reason != 0) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxInvalid, j, reason,
                            0);
    }
    if (const auto acl = admission::ga_owned_acl(t_.kernel_.wfp, 4, c.key))
      return refusals_.refuse(*acl);
    std::size_t k = 0;
    for (; k < rows.size(); ++k) {
      const auto held_binding = admission::request_policy(std::get<1>(rows[k]).policy);
      if (held_binding && *held_binding == *binding) break;
    }
    if (k == rows.size()) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxUnknown, j, 0, 0);
    }
    if (matched[k]) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxDuplicate,
                            row_place(std::get<0>(rows[k])), j, 0);
    }
    matched[k] = true;
    const Bytes& stored = std::get<1>(rows[k]).policy;
    if (stored != c.data) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxMismatch,
                            row_place(std::get<0>(rows[k])),
                            static_cast<std::uint32_t>(c.data.size()),
                            static_cast<std::uint32_t>(stored.size()));
    }
  }
  const auto held = static_cast<std::uint32_t>(std::count(matched.begin(), matched.end(), true));
  if (held != rows.size()) {
    return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxMissing, kNoPlace,
                          held, static_cast<std::uint32_t>(rows.size()));
  }
  return G2_OK;
}

}  // namespace quorvan::driver
