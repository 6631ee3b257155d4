// The coordinator's serving of queued requests (see coordinator_service.hpp).

#include "coordinator_service.hpp"

#include <algorithm>

#include "admission_coordinator.hpp"
#include "admission_requests.hpp"
#include "coordinator_reaper.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

using namespace status;

WorkAnswer CoordinatorService::gc_serve(Work& w) {
  if (w.function == function::kServiceBinding) return gc_serve_binding(w);
  WorkAnswer answer;
  answer.result = result::G2_OK;
  if (w.cancelled.load() || c_.gc_owner(w.process, w.file) != result::G2_OK) {
    answer.result = result::G2_NOT_VERIFIED;
  } else if (!c_.queries_.gc_serve_query(w, answer)) {
    gc_serve_scope(w, answer);
  }
  return answer;
}

WorkAnswer CoordinatorService::gc_serve_binding(Work& w) {
  WorkAnswer answer;
  std::uint32_t& result = answer.result;
  // The caller is not the owner yet.
  auto request = decode_esb1(w.data);
  if (w.cancelled.load() || !request) {
    result = result::G2_NOT_VERIFIED;
  } else if (!c_.enrolling_.load() && !c_.stopped_.load() && !c_.enrolled() &&
             gc_service_sd(request->sd, c_.setup_.route_service_sid) &&
             ((c_.setup_.reaper != nullptr && c_.setup_.reaper->owner_retiring()) ||
              c_.setup_.registry->pending(kKindRoute, w.process, w.file) == 0)) {
    // The previous owner's coordinator still drains (its UDP module and callouts would
    // refuse this one's), or the caller's image check is still running.
    result = result::G2C_OWNER_PENDING;
  } else {
    result = c_.enrolment_.gc_enroll(*request, w.process, w.file);
    answer.kind = 1;
  }
  return answer;
}

// The requests on a scope, each answered with an acknowledgement of its kind.
void CoordinatorService::gc_serve_scope(Work& w, WorkAnswer& answer) {
  auto& [result, kind, ack_object, ack_sequence, granted_ms, reply] = answer;
  switch (w.function) {
    case function::kScopeTargets: {
      auto request = decode_ept1(w.data);
      std::uint64_t generation = 0;
      result =
          request ? c_.listeners_.gc_targets(*request, w, generation) : result::G2_NOT_VERIFIED;
      kind = 6;
      ack_object = generation;
      break;
    }
    case function::kScopeRevoke: {
      // The scope's retirement thread drains it; the service repeats the close until then.
      std::uint64_t generation = 0;
      result = w.scope == 0 ? result::G2_NOT_VERIFIED
                            : c_.retirement_.gc_retire_start(w.scope, generation);
      kind = 4;
      ack_object = generation;
      if (result == result::G2_OK && c_.gc_owner(w.process, w.file) != result::G2_OK) {
        result = result::G2_NOT_VERIFIED;
      }
      break;
    }
    case function::kListenerLease: {
      auto request = decode_els1(w.data);
      std::uint64_t generation = 0;
      result = request ? c_.listeners_.gc_listener(*request, generation) : result::G2_NOT_VERIFIED;
      kind = 2;
      ack_object = generation;
      break;
    }
    case function::kScopePublish: {
      auto request = decode_epp1(w.data);
      std::uint64_t generation = 0;
      result =
          request ? c_.publication_.gc_publish(*request, w, generation) : result::G2_NOT_VERIFIED;
      kind = 3;
      ack_object = generation;
      ack_sequence = 1;
      // The grant must still run when the answer goes out.
      const std::uint64_t now = c_.kernel_.interrupt_time_ms();
      if (result == result::G2_OK) {
        if (now < w.grant_until) {
          granted_ms = static_cast<std::uint32_t>(w.grant_until - now);
        } else {
          c_.gc_close_scope(w.scope, kFenceGrantExpired);
          result = result::kExpired;
        }
      }
      break;
    }
    case function::kGrantRefresh: {
      auto request = decode_egr1(w.data);
      std::uint64_t generation = 0, sequence = 0;
      std::uint32_t remaining = 0;
      result = request ? c_.grant_.gc_refresh(*request, w, generation, sequence, remaining)
                       : result::G2_NOT_VERIFIED;
      kind = 3;
      ack_object = generation;
      ack_sequence = sequence;
      granted_ms = remaining;
      break;
    }
    case function::kScopeStatus: {
      std::uint64_t word_1 = 0, word_2 = 0;
      std::uint32_t remaining = 0;
      result = c_.grant_.gc_status(w, word_1, word_2, remaining);
      kind = 5;
      ack_object = word_1;
      ack_sequence = word_2;
      granted_ms = remaining;
      break;
    }
    case function::kAdmission: {
      std::uint64_t selection = 0, authorization = 0;
      std::uint32_t remaining = 0;
      bool replied = false;
      result = gc_admission(w, reply, replied, selection, authorization, remaining);
      kind = replied ? 0 : read_admission_header(w.data)->header.action + 7;
      ack_object = selection;
      ack_sequence = authorization;
      granted_ms = remaining;
      break;
    }
    default:
      // Every other worker function (the remaining UDP-side ones) has no handler yet.
      result = result::kUnsupported;
      break;
  }
}

std::uint32_t CoordinatorService::gc_admission(const Work& work, Bytes& reply, bool& replied,
                                               std::uint64_t& selection,
                                               std::uint64_t& authorization,
                                               std::uint32_t& remaining) {
  selection = authorization = 0;
  remaining = 0;
  replied = false;
  AdmissionCoordinator* admission = c_.setup_.admission;
  if (admission == nullptr) return result::G2_NOT_VERIFIED;
  const AdmissionHeader header = read_admission_header(work.data)->header;
  const std::uint32_t action = header.action;
  const std::uint64_t request_id = header.request_id;
  // The read-only replies, each only into its own reply size.
  if (action == admission::kUnloadStatus && work.output == kAdmissionStatusBytes) {
    std::array<std::uint8_t, kAdmissionStatusBytes> out{};
    const std::uint32_t answer =
        admission->unload_status(work.data, c_.setup_.driver_instance, out);
    reply.assign(out.begin(), out.end());
    replied = true;
    return answer;
  }
  if (action == admission::kRefusals && work.output == kAdmissionRefusalsBytes) {
    std::array<std::uint8_t, kAdmissionRefusalsBytes> out{};
    const std::uint32_t answer =
        admission->read_refusals(work.data, c_.setup_.driver_instance, out);
    reply.assign(out.begin(), out.end());
    replied = true;
    return answer;
  }
  if (action == admission::kRetirement && work.output == kAdmissionEnumerationBytes) {
    RetirementAnswer out;
    const std::uint32_t answer = admission->enumerate(work.data, out);
    out.driver = c_.setup_.driver_instance;
    {
      std::lock_guard guard(c_.lock_);
      out.service = c_.service_;
    }
    reply = encode(out);
    // A refused walk answers nothing but the identities.
    if (answer != result::G2_OK) std::fill_n(reply.begin(), kAdmissionHeaderBytes, 0);
    replied = true;
    return answer;
  }
  if (action == admission::kInstallationPolicy) {
    // The check attests the route service's own image: its size and digest must be the trusted
    // ones before the admission side looks at anything.
    const auto length = static_cast<std::uint32_t>(work.data.size());
    if (length != kAdmissionHeaderBytes) {
      admission->report_dispatch(admission_step::G2A_STEP_DISPATCH_POLICY_SIZE,
                                 admission_step::G2A_KIND_PREFILTER, action, length,
                                 kAdmissionHeaderBytes, request_id, 0, work.process);
      return result::G2_NOT_VERIFIED;
    }
    const InstallationPolicyHeader policy = read_installation_policy_layout(work.data)->record;
    const std::uint64_t size = policy.image_size;
    const Bytes32& digest = policy.image_digest;
    if (c_.setup_.registry->trusted_image(size, digest) != 0) {
      admission->report_dispatch(admission_step::G2A_STEP_DISPATCH_RECOVERY_RELEASE,
                                 admission_step::G2A_KIND_VALUE_REFUSED, action,
                                 static_cast<std::uint32_t>(size), 0, request_id, 0, work.process);
      return result::G2_NOT_VERIFIED;
    }
  }
  AdmissionCoordinator::Control out;
  const std::uint32_t answer =
      admission->control(work.data, work.grant_until, c_.kernel_.interrupt_time_ms(), out);
  if (answer != result::G2_OK) return answer;
  // The owner may have gone while the request ran: its grant must not stay live.
  if (c_.gc_owner(work.process, work.file) != result::G2_OK) {
    admission->fence_owner(&c_);
    admission->report_dispatch(admission_step::G2A_STEP_DISPATCH_OWNER_POST,
                               admission_step::G2A_KIND_OWNER_LOST, action, 0, 0, request_id, 0,
                               work.process);
    return result::G2_NOT_VERIFIED;
  }
  selection = out.selection;
  authorization = out.authorization;
  remaining = out.remaining;
  return result::G2_OK;
}

// The request's completion status; a success of an acknowledged kind replies with its
// acknowledgement.
std::uint32_t CoordinatorService::gc_work_status(const Work& w, WorkAnswer& answer) {
  const std::uint32_t function = w.function;
  auto& [result, kind, ack_object, ack_sequence, granted_ms, reply] = answer;
  std::uint32_t status = STATUS_ACCESS_DENIED;
  if (w.cancelled.load()) {
    status = STATUS_CANCELLED;
    if (function == function::kServiceBinding) c_.stopped_.store(true);
    reply.clear();
  } else if (result == result::G2_OK) {
    status = STATUS_SUCCESS;
    if (kind != 0) {
      Eak1 ack;
      ack.request_id = w.request_id;
      ack.operation = kind;
      ack.subject = w.scope;
      ack.object = ack_object;
      ack.sequence = ack_sequence;
      ack.granted_ms = granted_ms;
      ack.driver = c_.setup_.driver_instance;
      ack.service = c_.service_;
      reply = encode(ack);
    }
  } else if (result == result::kUnsupported) {
    status = c_.gc_request_status(function, STATUS_DEVICE_NOT_READY);
  } else if (result == result::G2A_BARRIER_PENDING) {
    status = STATUS_RETRY;
  } else if (result == result::G2B_DRAIN_PENDING) {
    status = c_.gc_request_status(function, STATUS_DEVICE_BUSY);
  } else if (result == result::G2C_OWNER_PENDING) {
    status = function == function::kServiceBinding
                 ? STATUS_DEVICE_NOT_READY
                 : c_.gc_request_status(function, STATUS_ACCESS_DENIED);
  } else {
    status = c_.gc_request_status(function, STATUS_ACCESS_DENIED);
  }
  return status;
}

}  // namespace quorvan::driver
