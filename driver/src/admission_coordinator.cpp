/*
 * Answers selection, lease and status requests and route publications over two parallel arrays:
 * state_.selections holds each row's authority, rows_ its activity and route barrier. control()
 * passes a select on to select() and applies other actions to the matching row; route_published()
 * then grants routes on verified rows, and ready() reads them back. A published scope stays behind
 * as a barrier until scope_drained() or owner_drained() clears it, and meanwhile new selections
 * and Direct leases on that row are refused. Publication needs initialize() and attach() first.
 * Where both locks are needed, writer_ is taken before mutex_.
 */
#include "admission_coordinator.hpp"

#include <algorithm>
#include <limits>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"

namespace quorvan::driver {

// A second call before shutdown() is refused, so there is one owner at a time.
std::uint32_t AdmissionCoordinator::initialize() {
  std::lock_guard guard(mutex_);
  if (owner_) return result::G2_NOT_VERIFIED;
  owner_ = true;
  return result::G2_OK;
}

// Only ownership ends here: rows, authority and barriers keep their values, and grants stop
// because their paths check owner_.
void AdmissionCoordinator::shutdown() {
  std::lock_guard guard(mutex_);
  owner_ = false;
}

void AdmissionCoordinator::report_routing(std::uint32_t step, std::uint32_t function,
                                          const std::uint8_t* input, std::uint32_t input_length,
                                          std::uint32_t role) {
  const RoutingReport fields = routing_report_fields(function, input, input_length);
  std::lock_guard guard(mutex_);
  if (!owner_) return;
  // The ring is bounded: when full, the oldest entry makes room for the new one.
  if (ring_.size() == kRingEntries) ring_.pop_front();
  ring_.push_back({step, function, role, fields.request_id, fields.action});
}

// Returns a copy, oldest first. It does not check owner_, so the entries can still be read after
// shutdown().
std::vector<RoutingRefusal> AdmissionCoordinator::refusals() const {
  std::lock_guard guard(mutex_);
  return {ring_.begin(), ring_.end()};
}

}  // namespace quorvan::driver

namespace quorvan::driver {

using namespace result;

namespace {

// Any family but 6 maps to slot 0, so callers must reject invalid families first.
std::size_t family_slot(std::uint32_t family) { return family == 6 ? 1 : 0; }

}  // namespace

std::uint32_t AdmissionCoordinator::control(ByteView request, std::uint64_t ceiling,
                                            std::uint64_t now, Control& out) {
  // Cleared before any check, so a refused request leaves zeros in the answer.
  out = {};
  // 3.
  const auto binding = admission::request_binding(request);
  if (!binding) return G2_NOT_VERIFIED;
  // 4.
  const std::uint32_t action = base::load_le<std::uint32_t>(request.data() + 16);
  const std::uint32_t ms = base::load_le<std::uint32_t>(request.data() + 20);
  const std::uint64_t authorization = base::load_le<std::uint64_t>(request.data() + 24);
  // select() locks mutex_ itself, and the mutex is not recursive, so only writer_ may be held when
  // it is called.
  std::lock_guard writer(writer_);
  // 5.
  if (action == admission::kSelect) return select(request, out);
  // kRoute is let through but matches no granting branch below, so it ends as G2_NOT_VERIFIED
  // instead of kUnsupported. Routes are granted through route_published().
  if (action != admission::kLeaseDirect && action != admission::kRevoke &&
      action != admission::kStatus && action != admission::kRoute) {
    return kUnsupported;
  }
  // 6.
  if (request.size() != admission::kRequestHeaderBytes ||
      base::load_le<std::uint32_t>(request.data() + 184) != 0 ||
      base::load_le<std::uint32_t>(request.data() + 188) != 0 || binding->selection == 0) {
    return G2_NOT_VERIFIED;
  }
  std::lock_guard guard(mutex_);
  // 8.
  std::size_t row = admission::kRows;
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    if (state_.selections[i].binding.selection != 0 &&
        admission::binding_equal(state_.selections[i].binding, *binding)) {
      row = i;
    }
  }
  if (row == admission::kRows) return G2_NOT_VERIFIED;
  admission::Selection& selection = state_.selections[row];
  Row& extra = rows_[row];
  // 10.
  if (!extra.active) {
    // An inactive row still answers a status query with its generation and authorization, even
    // without an owner; every other action on it is refused.
    if (action == admission::kStatus && ms == 0) {
      out.selection = selection.binding.selection;
      out.authorization = selection.authorization;
      return G2_OK;
    }
    return G2_NOT_VERIFIED;
  }
  // 12.
  if (!owner_) return G2_NOT_VERIFIED;
  // 13.
  std::uint32_t answer = G2_NOT_VERIFIED;
  // A revoke must quote the current authorization, so a late request cannot cancel authority
  // granted since. It also clears verified, after which leases and routes need a new select.
  if (action == admission::kRevoke && ms == 0 && authorization == selection.authorization) {
    extra.verified = false;
    admission::revoke(selection);
    answer = G2_OK;
  } else if (action == admission::kStatus && ms == 0) {
    // The lease must end after now and within ms of it. With now 1000 and ms 5000, a ceiling of
    // 6000 passes while 1000 and 6001 are refused. Testing ceiling > now first also keeps the
    // unsigned subtraction from wrapping.
    answer = G2_OK;
  } else if (action == admission::kLeaseDirect && extra.verified && ms >= 1 && ms <= 30000 &&
             ceiling > now && ceiling - now <= ms) {
    answer = barrier(extra) ? G2A_BARRIER_PENDING
                            : admission::authorize(selection, selection.binding, admission::kDirect,
                                                   authorization, now, ceiling, 0, 0);
  }
  if (answer != G2_OK) return answer;
  out.selection = selection.binding.selection;
  out.authorization = selection.authorization;
  if (selection.until > now) {
    // The cap keeps the value within 32 bits. With until 6000 and now 1000 the answer is 5000; a
    // lapsed grant leaves 0.
    out.remaining = static_cast<std::uint32_t>(std::min<std::uint64_t>(selection.until - now, 30000));
  }
  return G2_OK;
}

// Called by control() with writer_ held. The generation, authorization and duration fields must
// arrive as zero, because the generation is derived here from the floor and a select grants no
// authority.
std::uint32_t AdmissionCoordinator::select(ByteView request, Control& out) {
  // 1.
  const auto binding = admission::request_policy(request);
  if (!binding || base::load_le<std::uint64_t>(request.data() + 32) != 0 ||
      base::load_le<std::uint64_t>(request.data() + 24) != 0 ||
      base::load_le<std::uint32_t>(request.data() + 20) != 0) {
    return G2_NOT_VERIFIED;
  }
  std::lock_guard guard(mutex_);
  // 3. The same application for the same user keeps its row.
  std::size_t row = admission::kRows;
  for (std::size_t i = 0; i < admission::kRows && row == admission::kRows; ++i) {
    const auto& b = state_.selections[i].binding;
    if (b.selection != 0 && b.application == binding->application &&
        b.descriptor == binding->descriptor) {
      row = i;
    }
  }
  // A free row is taken only when no row matched, lowest index first, so selecting again does not
  // use up a second row.
  for (std::size_t i = 0; i < admission::kRows && row == admission::kRows; ++i) {
    if (state_.selections[i].binding.selection == 0) row = i;
  }
  // The largest floor is refused because adding 1 would wrap to 0, the value that marks a free
  // row.
  if (row == admission::kRows || binding->floor == std::numeric_limits<std::uint64_t>::max()) {
    return G2_LIMIT;
  }
  admission::Selection& selection = state_.selections[row];
  Row& extra = rows_[row];
  // 5.
  if (barrier(extra)) return G2A_BARRIER_PENDING;
  // 6. A request from an older floor never replaces a newer selection.
  if (selection.binding.selection != 0 && selection.binding.account == binding->account &&
      selection.binding.floor > binding->floor) {
    return G2_NOT_VERIFIED;
  }
  // 8. The old authority is fenced first.
  selection.effective = false;
  admission::revoke(selection);
  // 7 and 15. The new generation, with every authority field cleared.
  admission::Binding next = *binding;
  next.selection = binding->floor + 1;
  selection = admission::Selection{};
  selection.binding = next;
  // The barrier fields need no reset, since the check above found both scopes zero.
  extra.active = true;
  extra.verified = true;
  // 17.
  if (!owner_) return G2_NOT_VERIFIED;
  // Set last, past the owner check, because ready() counts a route only on an effective row.
  selection.effective = true;
  out.selection = next.selection;
  out.authorization = selection.authorization;
  return G2_OK;
}

// The first coordinator stays attached; a later one is ignored without an error until detach().
void AdmissionCoordinator::attach(const void* coordinator) {
  std::lock_guard guard(mutex_);
  if (owner_ && attached_ == nullptr) attached_ = coordinator;
}

// Only the attached coordinator can detach. Every row loses its authority and its verified mark,
// so each needs a new select, but the barriers stay until the drained calls clear them.
void AdmissionCoordinator::detach(const void* coordinator) {
  std::lock_guard guard(mutex_);
  if (coordinator == nullptr || attached_ != coordinator) return;
  attached_ = nullptr;
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    rows_[i].verified = false;
    admission::revoke(state_.selections[i]);
  }
}

// Revokes as detach() does, but the coordinator stays attached and rows stay verified, so it can
// publish again without a new select.
void AdmissionCoordinator::fence_owner(const void* coordinator) {
  std::lock_guard guard(mutex_);
  if (coordinator == nullptr || attached_ != coordinator) return;
  for (auto& selection : state_.selections) admission::revoke(selection);
}

// Lifts the barriers this coordinator left, in both families. It does not have to be attached, so
// this can follow detach().
void AdmissionCoordinator::owner_drained(const void* coordinator) {
  std::lock_guard guard(mutex_);
  for (auto& row : rows_) {
    if (row.last_owner != coordinator) continue;
    row.last_scope = {};
    row.last_owner = nullptr;
  }
}

// Grants or renews a family's route on the verified row that matches the application, descriptor,
// account and generation. The first match decides the answer.
std::uint32_t AdmissionCoordinator::route_published(std::uint64_t scope, const Bytes32& application,
                                                    const Bytes32& descriptor, const Id16& account,
                                                    std::uint64_t selection_generation,
                                                    std::uint64_t until, std::uint32_t family,
                                                    std::uint64_t now) {
  // 1.
  if (scope == 0 || (family != 4 && family != 6)) return G2_NOT_VERIFIED;
  const std::size_t f = family_slot(family);
  // 2.
  std::lock_guard writer(writer_);
  std::lock_guard guard(mutex_);
  // 3. The verified row of this selection.
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    admission::Selection& selection = state_.selections[i];
    Row& row = rows_[i];
    const auto& b = selection.binding;
    if (!row.verified || b.selection != selection_generation || b.application != application ||
        b.descriptor != descriptor || b.account != account) {
      continue;
    }
    // 5.
    if (!owner_ || attached_ == nullptr ||
        (row.last_owner != nullptr && row.last_owner != attached_) ||
        (row.last_scope[f] != 0 && row.last_scope[f] != scope) || row.last_scope[1 - f] == scope) {
      return G2_NOT_VERIFIED;
    }
    const std::uint32_t granted =
        admission::authorize(selection, selection.binding, admission::kRouted,
                             selection.authorization, now, until, scope, family);
    if (granted != G2_OK) return G2_NOT_VERIFIED;
    // Recorded only after the grant succeeds, so a refused publication leaves no barrier behind.
    row.last_scope[f] = scope;
    row.last_owner = attached_;
    return G2_OK;
  }
  return G2_NOT_VERIFIED;
}

// Withdraws the authority only; the barrier remains until scope_drained() reports the same scope.
void AdmissionCoordinator::revoke_scope(std::uint64_t scope) {
  if (scope == 0) return;
  std::lock_guard guard(mutex_);
  for (auto& selection : state_.selections) admission::revoke_scope(selection, scope);
}

void AdmissionCoordinator::scope_drained(std::uint64_t scope) {
  if (scope == 0) return;
  std::lock_guard guard(mutex_);
  for (auto& row : rows_) {
    for (auto& last : row.last_scope) {
      if (last == scope) last = 0;
    }
    // The owner mark goes with the last scope: draining 5 from {5, 9} leaves {0, 9} and keeps the
    // owner, and draining 9 then clears it.
    if (!barrier(row)) row.last_owner = nullptr;
  }
}

std::uint32_t AdmissionCoordinator::ready(std::uint64_t scope, std::uint64_t now) const {
  // Zero marks an empty slot, so it is refused before it could match one.
  if (scope == 0) return G2_NOT_VERIFIED;
  std::lock_guard guard(mutex_);
  if (!owner_ || attached_ == nullptr) return G2_NOT_VERIFIED;
  for (const auto& selection : state_.selections) {
    for (std::size_t f = 0; f < 2; ++f) {
      // The end time is exclusive: a route valid until 6000 is ready at 5999 and no longer at
      // 6000.
      if (selection.scope[f] == scope && selection.effective &&
          selection.mode == admission::kRouted && now < selection.route_until[f]) {
        return G2_OK;
      }
    }
  }
  return G2_NOT_VERIFIED;
}

}  // namespace quorvan::driver
