// The admission callouts: a selected application's connect is vetoed only while its selection
// holds live authority and the connect has no route proof, Direct lease or exemption; a flow
// admitted with a receipt carries it as its context; the filters' notifications and the
// processes' lives keep the receipts honest.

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

std::size_t AdmissionCallouts::ga_resolve(const filtering::Filter& filter,
                                          std::uint32_t& role) const {
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    for (std::uint32_t r = 0; r < admission::kRoles; ++r) {
      const auto wanted = r < 2 ? filtering::ActionType::callout_unknown
                                : filtering::ActionType::callout_inspection;
      if (t_.rows_[i].filters[r] != 0 && t_.rows_[i].filters[r] == filter.filter_id &&
          filter.callout == admission::ga_key(r, 0, false) &&
          filter.raw_context == t_.state_.selections[i].binding.selection &&
          filter.action == wanted) {
        role = r;
        return i;
      }
    }
  }
  return admission::kRows;
}

bool AdmissionCallouts::ga_enforcing_locked(std::size_t row, std::uint64_t now) const {
  if (row >= admission::kRows || !t_.owner_ || !t_.operational_) return false;
  const admission::Selection& s = t_.state_.selections[row];
  if (!s.effective) return false;
  if (s.mode == admission::kRouted) {
    // The grace covers the route coordinator's expiry period; inside it the lease itself has
    // expired, so the connect is vetoed, not waved through.
    return t_.attached_ != nullptr && (s.scope[0] != 0 || s.scope[1] != 0) && now < s.until + 1000;
  }
  return s.mode == admission::kDirect && now < s.until;
}

filtering::CalloutDecision AdmissionCallouts::ga_classify(const filtering::ClassifyValues& v,
                                                          const filtering::Filter& filter) {
  using Kind = filtering::CalloutDecision::Kind;
  filtering::CalloutDecision pass;  // the next filter decides
  filtering::CalloutDecision veto;
  veto.kind = Kind::block;
  const std::uint32_t layer_role = admission::ga_layer_role(v.layer);
  const bool observation = layer_role >= 2;
  const std::uint64_t now = std::max<std::uint64_t>(t_.kernel_.interrupt_time_ms(), 1);
  std::unique_lock guard(t_.mutex_);
  // Only an owned coordinator's filter of this layer is admitted.
  if (!t_.owner_) return pass;
  std::uint32_t role = 0;
  const std::size_t row = ga_resolve(filter, role);
  if (row == admission::kRows || role != layer_role) return pass;
  if (role >= 4) {
    if (v.endpoint_id != 0) admission::close_endpoint(t_.state_, v.endpoint_id, 0);
    return pass;
  }
  // A connect already blocked stays blocked, whoever blocked it.
  if (v.action == filtering::kActionBlock) return pass;
  // Not enforced: no veto, no receipt.
  if (!ga_enforcing_locked(row, now)) return pass;
  const auto refuse = [&] { return observation ? pass : veto; };
  // The endpoint as the layer shows it.
  admission::Endpoint endpoint;
  endpoint.endpoint = v.endpoint_id;
  endpoint.protocol = v.protocol;
  endpoint.flow = v.flow_handle;
  endpoint.tuple.family = role % 2 == 0 ? 4 : 6;
  endpoint.tuple.local = v.local;
  endpoint.tuple.remote = v.remote;
  endpoint.tuple.local_port = v.local_port;
  endpoint.tuple.remote_port = v.remote_port;
  endpoint.tuple.compartment = v.compartment;
  if (v.endpoint_id == 0 || v.remote_port == 0 || v.process_id == 0 ||
      (v.protocol != admission::kTcp && v.protocol != admission::kUdp)) {
    return refuse();
  }
  // Only a process seen created can hold a receipt.
  const std::uint64_t process =
      std::find(t_.created_.begin(), t_.created_.end(), v.process_id) != t_.created_.end()
          ? v.process_id
          : 0;
  endpoint.process = process;
  // The connect must be of the selected application itself.
  const ByteView app = t_.rows_[row].record.app();
  if (!std::equal(app.begin(), app.end(), v.app_id.begin(), v.app_id.end())) return refuse();
  // The flow-established roles only attach the receipt's sequence to the flow.
  if (observation) {
    if (process != 0) ga_flow_established(v, row, role, endpoint, now, guard);
    return pass;
  }
  // 10a-b. What the route layers leave direct.
  const bool redirected = (v.flags & filtering::kConditionFlagIsConnectionRedirected) != 0;
  const bool reauthorize = (v.flags & filtering::kConditionFlagIsReauthorize) != 0;
  if (admission::native_ipv6_direct(t_.state_, row, endpoint, redirected) ||
      admission::local_exempt(t_.state_, row, endpoint, redirected, now)) {
    return pass;
  }
  if (reauthorize && admission::reauthorized_unreceipted(t_.state_, endpoint, true)) return pass;
  // 10c-d. The route query runs without the lock; what it was asked about is checked again.
  const admission::Selection before = t_.state_.selections[row];
  const std::uint64_t scope = before.scope[role];
  std::uint32_t answer = G2_NOT_VERIFIED;
  if (t_.query_ && scope != 0) {
    const AdmissionRouteQuery query = t_.query_;
    ++t_.queries_running_;
    guard.unlock();
    answer = query(scope, v);
    guard.lock();
    if (--t_.queries_running_ == 0) t_.queries_done_.notify_all();
  }
  const bool routed = answer == G2_OK;
  const bool declined = answer == G2A_ROUTE_DECLINED;
  const admission::Selection& after = t_.state_.selections[row];
  std::uint32_t result = G2_NOT_VERIFIED;
  const bool live = process == 0 ||
                    std::find(t_.created_.begin(), t_.created_.end(), process) != t_.created_.end();
  if (live && t_.owner_ && t_.operational_ && after.effective && after.binding == before.binding &&
      after.authorization == before.authorization && after.mode == before.mode &&
      after.scope == before.scope && after.until == before.until) {
    // A process the driver did not see created holds no receipt, but is admitted wherever
    // a receipted connect would be.
    std::uint64_t receipt = 0;
    result = process != 0
                 ? admission::admit(t_.state_, row, endpoint, reauthorize, routed, now, receipt)
                 : admission::admit_unbound(t_.state_, row, endpoint, reauthorize, routed, now);
  }
  // Authority lost during this classify, or declined by the coordinator: not routing.
  if (result != G2_OK && (declined || !ga_enforcing_locked(row, now))) result = G2_OK;
  return result == G2_OK ? pass : veto;
}

std::uint32_t AdmissionCallouts::ga_notify(filtering::NotifyType type,
                                           const filtering::Filter& filter) {
  std::lock_guard guard(t_.mutex_);
  if (!t_.owner_) return status::STATUS_ACCESS_DENIED;
  if (type == filtering::NotifyType::delete_filter) {
    // A selection filter deleted behind the driver's back ends that row's authority at once.
    std::uint32_t role = 0;
    const std::size_t row = ga_resolve(filter, role);
    if (row != admission::kRows) {
      t_.state_.selections[row].effective = false;
      admission::revoke(t_.state_.selections[row]);
    }
  }
  return status::STATUS_SUCCESS;
}

void AdmissionCallouts::process_create(std::uint64_t pid) {
  std::lock_guard guard(t_.mutex_);
  if (!t_.owner_ || pid == 0 || t_.removing_) return;
  if (std::find(t_.created_.begin(), t_.created_.end(), pid) != t_.created_.end()) return;
  // With every slot in use the process is not recorded: its connects are judged as unbound.
  const auto free_slot = std::find(t_.created_.begin(), t_.created_.end(), 0);
  if (free_slot != t_.created_.end()) *free_slot = pid;
}

void AdmissionCallouts::process_exit(std::uint64_t pid) {
  std::lock_guard guard(t_.mutex_);
  if (!t_.owner_ || pid == 0) return;
  const auto slot = std::find(t_.created_.begin(), t_.created_.end(), pid);
  if (slot == t_.created_.end()) return;
  *slot = 0;
  admission::close_process(t_.state_, pid);
}

void AdmissionCallouts::ga_delete(filtering::Layer layer, std::uint32_t callout_id,
                                  std::uint64_t context) {
  std::lock_guard guard(t_.mutex_);
  if (!t_.owner_ || context == 0) return;
  const bool ours = (layer == admission::ga_layer(2) && callout_id == t_.callout_ids_[2]) ||
                    (layer == admission::ga_layer(3) && callout_id == t_.callout_ids_[3]);
  if (!ours) return;
  for (auto& receipt : t_.state_.receipts) {
    if (receipt.sequence == context) receipt = admission::Receipt{};
  }
}

void AdmissionCallouts::ga_flow_established(const filtering::ClassifyValues& v, std::size_t row,
                                            std::uint32_t role, admission::Endpoint endpoint,
                                            std::uint64_t now,
                                            std::unique_lock<std::mutex>& guard) {
  // a-c. The live, not yet associated receipt of this endpoint, still matching its row.
  const admission::Selection& selection = t_.state_.selections[row];
  const auto still_matches = [&](const admission::Receipt& r) {
    return r.selection == selection.binding.selection &&
           r.authorization == admission::lease_authorization(selection, endpoint) &&
           r.mode == selection.mode && now < admission::lease_until(selection, endpoint);
  };
  admission::Receipt* receipt = nullptr;
  for (auto& r : t_.state_.receipts) {
    if (r.live() && admission::same_endpoint(r.key, endpoint) &&
        r.key.process == endpoint.process) {
      receipt = &r;
    }
  }
  if (receipt == nullptr || endpoint.flow == 0 || receipt->established != admission::kMinted ||
      !still_matches(*receipt)) {
    return;
  }
  receipt->key.flow = endpoint.flow;
  receipt->established = admission::kAssociating;
  const std::uint64_t sequence = receipt->sequence;
  const std::uint32_t callout = t_.callout_ids_[role];
  // d. The association calls the engine, which must not wait on the tables' lock.
  guard.unlock();
  const std::uint32_t associated =
      t_.kernel_.wfp.flow_associate_context(endpoint.flow, v.layer, callout, sequence);
  guard.lock();
  // e.
  for (auto& r : t_.state_.receipts) {
    if (r.sequence != sequence || r.key.flow != endpoint.flow) continue;
    if (associated != 0) {
      r = admission::Receipt{};
    } else if (!r.closed && t_.owner_ && t_.operational_ && !t_.removing_ && selection.effective &&
               std::find(t_.created_.begin(), t_.created_.end(), endpoint.process) !=
                   t_.created_.end() &&
               still_matches(r)) {
      r.established = admission::kAssociated;
    } else {
      // The context stays attached until the engine deletes it.
      r.closed = true;
      r.established = admission::kClosedAssociated;
    }
  }
}

}  // namespace quorvan::driver
