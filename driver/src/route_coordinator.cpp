#include "route_coordinator.hpp"

#include <algorithm>

#include "admission_coordinator.hpp"
#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "coordinator_reaper.hpp"
#include "driver/native_codes.hpp"
#include "platform/caller_identity.hpp"
#include "platform/system_random.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace status;

namespace {

constexpr const char* kProviderName = "Quorvan Gen2 native TCP (dynamic)";
constexpr const char* kSublayerName = "Quorvan Gen2 scoped TCP";
constexpr const char* kCalloutName = "Quorvan Gen2 native TCP callout";
constexpr const char* kStreamProviderName = "Quorvan Gen2 conditional STREAM guard";
constexpr const char* kStreamSublayerName = "Quorvan Gen2 native STREAM leases";
constexpr const char* kStreamCalloutName = "Quorvan Gen2 conditional STREAM callout";
// The owner's drain events.
constexpr std::uint16_t kDrainBeginKind = 15;
constexpr std::uint16_t kDrainDoneKind = 16;

// The service's own filters, in the order enrollment adds them.
constexpr std::uint32_t kServiceRoles[] = {G2B_ACCEPT,        G2B_RESOURCE,     G2B_PROXY_AUTH,
                                           G2B_LISTENER,      G2B_SERVICE_CLOSE, G2B_SERVICE_FLOW,
                                           G2B_SERVICE_RELEASE};

bool all_zero(const Id16& id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; });
}

std::vector<std::uint32_t> families_of(std::uint32_t family) {
  if (family == 0) return {4, 6};
  return {family};
}

// The functions the coordinator's worker runs; any other is an invalid request.
bool worker_function(std::uint32_t function) {
  return (function >= 0x840 && function <= 0x848) || (function >= 0x84B && function <= 0x84E) ||
         (function >= 0x851 && function <= 0x854);
}

std::uint32_t least_output(std::uint32_t function, ByteView input) {
  if (function == function::kRedeem || function == function::kEndpointQuery ||
      function == function::kLeaseRenewal || function == function::kEndpointRefresh) {
    return kLeaseReplyBytes;
  }
  if (function == function::kAdmission && input.size() <= kMostNativeBytes) {
    if (const auto read = read_admission_header(input); read && read->header.action == 9) {
      return kAdmissionStatusBytes;
    }
  }
  return kLeastOutputBytes;
}

}  // namespace

bool gc_service_sd(ByteView sd, const std::string& route_service_sid) {
  auto sid = platform::sid_from_string(route_service_sid);
  if (!sid || sid->size() != 32 || (*sid)[1] != 6) return false;
  if (sd.size() != 68) return false;
  // The descriptor's shape: self-relative with a DACL at 20 holding one allow entry whose SID
  // fills the rest.
  const auto u16 = [&](std::size_t at) { return base::load_le<std::uint16_t>(sd.data() + at); };
  const auto u32 = [&](std::size_t at) { return base::load_le<std::uint32_t>(sd.data() + at); };
  if (sd[0] != 1 || (u16(2) & 0x8004) != 0x8004 || u32(4) != 0 || u32(8) != 0 || u32(12) != 0 ||
      u32(16) != 20 || sd[20] != 2 || u16(22) != 48 || u16(24) != 1 || sd[28] != 0 ||
      u16(30) != 40) {
    return false;
  }
  if (sd[36] != 1 || sd[37] != 6) return false;
  static constexpr std::uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  if (!std::equal(sd.begin() + 38, sd.begin() + 44, kNtAuthority)) return false;
  if (u32(44) != 80) return false;
  return std::equal(sd.begin() + 36, sd.end(), sid->begin());
}

RouteCoordinator::RouteCoordinator(const CoordinatorSetup& setup)
    : setup_(setup),
      kernel_(*setup.kernel),
      engine_(setup.kernel->wfp),
      store_(RouteStore::create()) {}

std::unique_ptr<RouteCoordinator> RouteCoordinator::create(const CoordinatorSetup& setup) {
  if (kernel::current_irql() != kernel::Irql::passive || setup.kernel == nullptr ||
      setup.remove_lock == nullptr || setup.registry == nullptr || !setup.boot_identity) {
    return nullptr;
  }
  return std::unique_ptr<RouteCoordinator>(new RouteCoordinator(setup));
}

RouteCoordinator::~RouteCoordinator() {
  stopped_.store(true);
  gc_owner_fast();
  // Every queued request runs (or is cancelled) before the coordinator goes.
  requests_.wait_idle();
  // No request uses the UDP module any more.
  udp_.reset();
  if (setup_.admission != nullptr) setup_.admission->detach(this);
}

bool RouteCoordinator::enrolled() const {
  std::lock_guard guard(lock_);
  return enrolled_;
}

// ---- Request entry --------------------------------------------------------------------------

Answer RouteCoordinator::device_control(kernel::Request& request, kernel::ProcessId owner,
                                        kernel::FileId owner_file) {
  const std::uint32_t code = request.code();
  const std::uint32_t function = (code >> 2) & 0xFFF;
  // The UDP module answers its own functions, for the enrolled owner only.
  if (is_udp_function(function)) {
    if (gc_owner(owner, owner_file) != result::G2_OK || !udp_) return {STATUS_ACCESS_DENIED, 0};
    return {udp_->request(request, owner, owner_file), 0};
  }
  if (const auto refused = gc_check_buffers(request, function, owner, owner_file)) {
    return *refused;
  }
  if (code != native_code(function) || !worker_function(function)) {
    return {STATUS_INVALID_DEVICE_REQUEST, 0};
  }
  // The coordinator's stop refuses new work.
  if (stopped_.load() && function != function::kServiceBinding) {
    return {gc_request_status(function, STATUS_ACCESS_DENIED), 0};
  }
  const std::uint32_t in = request.input_length();
  const ByteView input(request.system_buffer(),
                       std::min<std::size_t>(in, request.system_buffer_size()));
  const auto parsed = gc_request(function, input);
  if (!parsed) return {gc_request_status(function, STATUS_ACCESS_DENIED), 0};
  return gc_queue(request, function, *parsed, owner, owner_file);
}

std::optional<Answer> RouteCoordinator::gc_check_buffers(kernel::Request& request,
                                                         std::uint32_t function,
                                                         kernel::ProcessId owner,
                                                         kernel::FileId owner_file) const {
  const std::uint32_t in = request.input_length();
  const std::uint32_t out = request.output_length();
  const std::uint8_t* buffer = request.system_buffer();
  const ByteView input =
      buffer == nullptr ? ByteView{} : ByteView(buffer, std::min<std::size_t>(in, request.system_buffer_size()));
  const Answer invalid{STATUS_INVALID_BUFFER_SIZE, 0};
  // The request's buffers and sizes within the native bounds, at passive level.
  if (kernel::current_irql() != kernel::Irql::passive || owner == 0 || owner_file == 0 ||
      buffer == nullptr || in == 0 || in > kMostNativeBytes || out > kMostNativeBytes ||
      out < least_output(function, input)) {
    return invalid;
  }
  if (function == function::kDiagnostics &&
      (out < kLeastDiagnosticsOutput || out > kMostDiagnosticsOutput)) {
    return invalid;
  }
  if ((function == function::kBindingProof || function == function::kBootQuery) &&
      out != kProofReplyBytes) {
    return invalid;
  }
  if (const auto read = function == function::kAdmission
                            ? read_admission_header(ByteView(buffer, in))
                            : std::nullopt) {
    const std::uint32_t action = read->header.action;
    if ((action == 9 && out != kAdmissionStatusBytes) ||
        (action == 10 && out != kAdmissionRefusalsBytes)) {
      return invalid;
    }
  }
  return std::nullopt;
}

Answer RouteCoordinator::gc_queue(kernel::Request& request, std::uint32_t function,
                                  const Parsed& parsed, kernel::ProcessId owner,
                                  kernel::FileId owner_file) {
  const ByteView input(request.system_buffer(),
                       std::min<std::size_t>(request.input_length(), request.system_buffer_size()));
  // A work slot; one request id in flight at a time.
  std::size_t slot = GC_WORKS;
  auto irp = request.shared_from_this();
  {
    std::lock_guard guard(lock_);
    if (!stopped_.load() || function == function::kServiceBinding) {
      slot = requests_.take(parsed.request_id);
    }
    if (slot == GC_WORKS) return {gc_request_status(function, STATUS_DEVICE_BUSY), 0};
    Work& w = requests_.at(slot);
    w.request_id = parsed.request_id;
    w.scope = parsed.scope;
    w.grant_until = parsed.grant_ms == 0 ? 0 : kernel_.interrupt_time_ms() + parsed.grant_ms;
    w.function = function;
    w.output = request.output_length();
    w.process = owner;
    w.file = owner_file;
    w.irp = irp;
    // The input is copied: the system buffer is rewritten with the reply.
    w.data.assign(input.begin(), input.end());
    w.claim.store(0);
    w.cancelled.store(false);
  }
  irp->set_cancel_routine([this, slot] { gc_cancel(slot); });
  if (!kernel_.work.queue([this, slot] { gc_worker(slot); })) {
    // The queue refused: the request is answered here if cancellation did not take it.
    std::uint32_t expected = 0;
    if (requests_.at(slot).claim.compare_exchange_strong(expected, 1)) {
      finish(slot, STATUS_INSUFFICIENT_RESOURCES, {});
    }
    requests_.release(slot);
    // The request has been completed either way; the frame must not complete it again.
    return {STATUS_PENDING, 0};
  }
  return {STATUS_PENDING, 0};
}

std::optional<RouteCoordinator::Parsed> RouteCoordinator::gc_request(std::uint32_t function,
                                                                     ByteView record) const {
  switch (function) {
    case function::kHandshake: {
      if (record.size() != kEph1Bytes || !decode_eph1(record)) return std::nullopt;
      return Parsed{0, 0};
    }
    case function::kServiceBinding: {
      auto r = decode_esb1(record);
      if (!r) return std::nullopt;
      return Parsed{0, r->request_id};
    }
    case function::kBindingEpoch:
    case function::kBindingProof:
    case function::kBootQuery: {
      const ChallengeKind kind = function == function::kBindingEpoch ? ChallengeKind::binding_epoch
                                 : function == function::kBindingProof ? ChallengeKind::binding_proof
                                                                       : ChallengeKind::boot;
      auto r = decode_challenge(kind, record);
      if (!r) return std::nullopt;
      return Parsed{0, r->request_id};
    }
    case function::kAdmission: {
      const auto header = decode_admission_header(record);
      if (!header) return std::nullopt;
      // The Direct lease's ceiling: the arrival time plus its milliseconds, when 1 to 30000.
      const std::uint32_t ms = header->lease_ms;
      return Parsed{0, header->request_id, ms >= 1 && ms <= 30000 ? ms : 0};
    }
    case function::kRedeem: {
      // The request names its receipt by the redirect context the driver issued.
      auto r = decode_erq1(record);
      if (!r) return std::nullopt;
      const std::uint64_t scope = gc_receipt_scope(*r);
      if (scope == 0) return std::nullopt;
      return Parsed{scope, r->request_id};
    }
    case function::kEndpointQuery:
    case function::kEndpointRefresh:
    case function::kLeaseRenewal: {
      const LeaseRecordKind kind = function == function::kEndpointQuery ? LeaseRecordKind::query
                                   : function == function::kEndpointRefresh
                                       ? LeaseRecordKind::refresh
                                       : LeaseRecordKind::renewal;
      auto r = decode_lease_record(kind, record);
      if (!r) return std::nullopt;
      const std::uint64_t scope = gc_receipt_scope(*r);
      if (scope == 0) return std::nullopt;
      return Parsed{scope, r->request_id};
    }
    case function::kScopePublish: {
      auto r = decode_epp1(record);
      if (!r || r->policy.scope == 0) return std::nullopt;
      return Parsed{r->policy.scope, r->request_id, r->grant_ms};
    }
    case function::kGrantRefresh: {
      auto r = decode_egr1(record);
      if (!r || r->scope == 0) return std::nullopt;
      return Parsed{r->scope, r->request_id, r->grant_ms};
    }
    case function::kScopeRevoke: {
      auto r = decode_scope_record(ScopeRecordKind::revoke, record);
      if (!r) return std::nullopt;
      return Parsed{r->scope, r->request_id};
    }
    case function::kListenerLease: {
      auto r = decode_els1(record);
      if (!r) return std::nullopt;
      return Parsed{r->scope, r->request_id};
    }
    case function::kScopeTargets: {
      auto r = decode_ept1(record);
      if (!r || r->policy.scope == 0) return std::nullopt;
      return Parsed{r->policy.scope, r->request_id};
    }
    case function::kScopeStatus: {
      // Only a published, admitted scope of this coordinator's identities has a status.
      auto r = decode_scope_record(ScopeRecordKind::status, record);
      if (!r || !gc_scope_readable(r->scope)) return std::nullopt;
      return Parsed{r->scope, r->request_id};
    }
    default: {
      // The records of the handlers not built yet: their common header is checked here and the
      // worker refuses them as not ready.
      const auto header = read_header(record);
      if (!header || header->version != 1 || record.size() < 16) return std::nullopt;
      const std::uint64_t id = base::load_le<std::uint64_t>(record.data() + 8);
      if (id == 0) return std::nullopt;
      return Parsed{0, id};
    }
  }
}

std::uint64_t RouteCoordinator::gc_receipt_scope(const Erq1& redeem) const {
  return store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& receipt : engine.receipts) {
      if (receipt.state != ReceiptState::free && receipt.candidate == redeem.candidate) {
        return receipt.scope;
      }
    }
    return std::uint64_t{0};
  });
}

std::uint64_t RouteCoordinator::gc_receipt_scope(const LeaseRecord& lease) const {
  return store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& receipt : engine.receipts) {
      if (receipt.state != ReceiptState::free && receipt.key == lease.receipt &&
          receipt.proxy_endpoint == lease.proxy_endpoint &&
          receipt.peer_endpoint == lease.peer_endpoint) {
        return receipt.scope;
      }
    }
    return std::uint64_t{0};
  });
}

bool RouteCoordinator::gc_scope_readable(std::uint64_t scope) const {
  Id16 service{};
  {
    std::lock_guard guard(lock_);
    service = service_;
  }
  StoreRead read;
  if (store_->read_acquire(scope, setup_.driver_instance, service, read) != 0) return false;
  RouteStore::read_release(read);
  return true;
}

void RouteCoordinator::gc_cancel(std::size_t slot) {
  Work& w = requests_.at(slot);
  w.cancelled.store(true);
  std::uint32_t expected = 0;
  if (w.claim.compare_exchange_strong(expected, 2)) finish(slot, STATUS_CANCELLED, {});
}

void RouteCoordinator::finish(std::size_t slot, std::uint32_t status, const Bytes& reply) {
  Work& w = requests_.at(slot);
  std::uint32_t information = 0;
  if (status == STATUS_SUCCESS && !reply.empty()) {
    std::uint8_t* buffer = w.irp->system_buffer();
    const std::size_t size = w.irp->system_buffer_size();
    std::fill(buffer, buffer + size, std::uint8_t{0});
    std::copy(reply.begin(), reply.end(), buffer);
    information = static_cast<std::uint32_t>(reply.size());
  }
  w.irp->complete(status, information);
  setup_.remove_lock->release();
}

std::uint32_t RouteCoordinator::gc_request_status(std::uint32_t function,
                                                  std::uint32_t status) const {
  if (function == function::kServiceBinding) return status;
  if (stopped_.load() || store_->stopped()) return STATUS_DEVICE_REMOVED;
  return status;
}

bool RouteCoordinator::gc_owner_lease(kernel::ProcessId process, kernel::FileId file) const {
  std::lock_guard guard(lock_);
  return lease_ && !stopped_.load() && process == owner_process_ && file == owner_file_ &&
         setup_.registry->check_owner(*lease_) == 0;
}

std::uint32_t RouteCoordinator::gc_owner(kernel::ProcessId process, kernel::FileId file) const {
  std::lock_guard guard(lock_);
  if (!enrolled_ || stopped_.load() || !lease_ || process != owner_process_ ||
      file != owner_file_) {
    return result::G2_NOT_VERIFIED;
  }
  return setup_.registry->check_owner(*lease_) == 0 ? result::G2_OK : result::G2_NOT_VERIFIED;
}

// ---- Worker ---------------------------------------------------------------------------------

RouteCoordinator::WorkAnswer RouteCoordinator::gc_serve_binding(Work& w) {
  WorkAnswer answer;
  std::uint32_t& result = answer.result;
  // The caller is not the owner yet.
  auto request = decode_esb1(w.data);
  if (w.cancelled.load() || !request) {
    result = result::G2_NOT_VERIFIED;
  } else if (!enrolling_.load() && !stopped_.load() && !enrolled() &&
             gc_service_sd(request->sd, setup_.route_service_sid) &&
             ((setup_.reaper != nullptr && setup_.reaper->owner_retiring()) ||
              setup_.registry->pending(kKindRoute, w.process, w.file) == 0)) {
    // The previous owner's coordinator still drains (its UDP module and callouts would
    // refuse this one's), or the caller's image check is still running.
    result = result::G2C_OWNER_PENDING;
  } else {
    result = gc_enroll(*request, w.process, w.file);
    answer.kind = 1;
  }
  return answer;
}

// The requests that query the driver, its boot and the store; false for another function.
bool RouteCoordinator::gc_serve_query(Work& w, WorkAnswer& answer) {
  auto& [result, kind, ack_object, ack_sequence, granted_ms, reply] = answer;
  (void)kind, (void)ack_object, (void)ack_sequence, (void)granted_ms;
  switch (w.function) {
    case function::kHandshake: {
      Epn1 hello;
      hello.capabilities = udp_ ? 0x7F : 0x5F;  // 0x20: the UDP module exists
      hello.driver = setup_.driver_instance;
      hello.service = service_;
      std::copy(w.data.begin() + 16, w.data.begin() + 32, hello.nonce.begin());
      hello.max_lease_ms = 10000;
      hello.candidate_ms = 5000;
      hello.receipts = 256;
      reply = encode(hello);
      break;
    }
    case function::kBindingProof: {
      auto query = decode_challenge(ChallengeKind::binding_proof, w.data);
      result = query ? gc_readiness(*query, reply) : result::G2_NOT_VERIFIED;
      if (result == result::G2_OK && gc_owner(w.process, w.file) != result::G2_OK) {
        reply.clear();
        result = result::G2_NOT_VERIFIED;
      }
      break;
    }
    case function::kBindingEpoch: {
      auto query = decode_challenge(ChallengeKind::binding_epoch, w.data);
      result = query ? boot_epoch(*query, reply) : result::G2_NOT_VERIFIED;
      break;
    }
    case function::kBootQuery: {
      auto query = decode_challenge(ChallengeKind::boot, w.data);
      result = query ? boot_query(*query, reply) : result::G2_NOT_VERIFIED;
      if (result == result::G2_OK && gc_owner(w.process, w.file) != result::G2_OK) {
        reply.clear();
        result = result::G2_NOT_VERIFIED;
      }
      break;
    }
    case function::kEndpointQuery: {
      // The scope's row, then the store's lease answer for the receipt the query names.
      Id16 service{};
      {
        std::lock_guard guard(lock_);
        service = service_;
      }
      StoreRead read;
      result = store_->read_acquire(w.scope, setup_.driver_instance, service, read);
      if (result == result::G2_OK) {
        std::array<std::uint8_t, kEra1Bytes> lease{};
        const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
        result = store_->read_lease(read, w.data, Requester{w.process, w.file}, now, lease);
        if (result == result::G2_OK) reply.assign(lease.begin(), lease.end());
        RouteStore::read_release(read);
      }
      break;
    }
    case function::kRedeem:
    case function::kLeaseRenewal:
    case function::kEndpointRefresh:
      result = leases_.lease_request(w, reply);
      break;
    case function::kDiagnostics: {
      // The ring pages its events, or the drain snapshot taken now.
      Bytes output(w.output, 0);
      std::uint32_t written = 0;
      const auto slots = fences_.snapshot();
      result = ring_ ? ring_->query(w.data, kernel_.interrupt_time_ms(), slots, output,
                                    written)
                     : result::G2_NOT_VERIFIED;
      if (result == result::G2_OK) reply.assign(output.begin(), output.begin() + written);
      break;
    }
    default:
      return false;
  }
  return true;
}

// The requests on a scope, each answered with an acknowledgement of its kind.
void RouteCoordinator::gc_serve_scope(Work& w, WorkAnswer& answer) {
  auto& [result, kind, ack_object, ack_sequence, granted_ms, reply] = answer;
  switch (w.function) {
    case function::kScopeTargets: {
      auto request = decode_ept1(w.data);
      std::uint64_t generation = 0;
      result = request ? publication_.gc_targets(*request, w, generation) : result::G2_NOT_VERIFIED;
      kind = 6;
      ack_object = generation;
      break;
    }
    case function::kScopeRevoke: {
      // The scope's retirement thread drains it; the service repeats the close until then.
      std::uint64_t generation = 0;
      result =
          w.scope == 0 ? result::G2_NOT_VERIFIED : retirement_.gc_retire_start(w.scope, generation);
      kind = 4;
      ack_object = generation;
      if (result == result::G2_OK && gc_owner(w.process, w.file) != result::G2_OK) {
        result = result::G2_NOT_VERIFIED;
      }
      break;
    }
    case function::kListenerLease: {
      auto request = decode_els1(w.data);
      std::uint64_t generation = 0;
      result = request ? publication_.gc_listener(*request, generation) : result::G2_NOT_VERIFIED;
      kind = 2;
      ack_object = generation;
      break;
    }
    case function::kScopePublish: {
      auto request = decode_epp1(w.data);
      std::uint64_t generation = 0;
      result = request ? publication_.gc_publish(*request, w, generation) : result::G2_NOT_VERIFIED;
      kind = 3;
      ack_object = generation;
      ack_sequence = 1;
      // The grant must still run when the answer goes out.
      const std::uint64_t now = kernel_.interrupt_time_ms();
      if (result == result::G2_OK) {
        if (now < w.grant_until) {
          granted_ms = static_cast<std::uint32_t>(w.grant_until - now);
        } else {
          gc_close_scope(w.scope, kFenceGrantExpired);
          result = result::kExpired;
        }
      }
      break;
    }
    case function::kGrantRefresh: {
      auto request = decode_egr1(w.data);
      std::uint64_t generation = 0, sequence = 0;
      std::uint32_t remaining = 0;
      result = request ? publication_.gc_refresh(*request, w, generation, sequence, remaining)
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
      result = publication_.gc_status(w, word_1, word_2, remaining);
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

RouteCoordinator::WorkAnswer RouteCoordinator::gc_serve(Work& w) {
  if (w.function == function::kServiceBinding) return gc_serve_binding(w);
  WorkAnswer answer;
  answer.result = result::G2_OK;
  if (w.cancelled.load() || gc_owner(w.process, w.file) != result::G2_OK) {
    answer.result = result::G2_NOT_VERIFIED;
  } else if (!gc_serve_query(w, answer)) {
    gc_serve_scope(w, answer);
  }
  return answer;
}

// The request's completion status; a success of an acknowledged kind replies with its
// acknowledgement.
std::uint32_t RouteCoordinator::gc_work_status(const Work& w, WorkAnswer& answer) {
  const std::uint32_t function = w.function;
  auto& [result, kind, ack_object, ack_sequence, granted_ms, reply] = answer;
  std::uint32_t status = STATUS_ACCESS_DENIED;
  if (w.cancelled.load()) {
    status = STATUS_CANCELLED;
    if (function == function::kServiceBinding) stopped_.store(true);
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
      ack.driver = setup_.driver_instance;
      ack.service = service_;
      reply = encode(ack);
    }
  } else if (result == result::kUnsupported) {
    status = gc_request_status(function, STATUS_DEVICE_NOT_READY);
  } else if (result == result::G2A_BARRIER_PENDING) {
    status = STATUS_RETRY;
  } else if (result == result::G2B_DRAIN_PENDING) {
    status = gc_request_status(function, STATUS_DEVICE_BUSY);
  } else if (result == result::G2C_OWNER_PENDING) {
    status = function == function::kServiceBinding
                 ? STATUS_DEVICE_NOT_READY
                 : gc_request_status(function, STATUS_ACCESS_DENIED);
  } else {
    status = gc_request_status(function, STATUS_ACCESS_DENIED);
  }
  return status;
}

void RouteCoordinator::gc_worker(std::size_t slot) {
  Work& w = requests_.at(slot);
  std::uint32_t expected = 0;
  // The cancel routine got there first: only the slot is freed.
  if (w.claim.compare_exchange_strong(expected, 1)) {
    WorkAnswer answer = gc_serve(w);
    const std::uint32_t status = gc_work_status(w, answer);
    if (status != STATUS_SUCCESS) answer.reply.clear();
    finish(slot, status, answer.reply);
  }
  requests_.release(slot);
}

// ---- Enrollment -----------------------------------------------------------------------------

std::uint32_t RouteCoordinator::gc_enroll(const Esb1& request, kernel::ProcessId process,
                                          kernel::FileId file) {
  if (enrolling_.exchange(true) || enrolled() || stopped_.load() ||
      !gc_service_sd(request.sd, setup_.route_service_sid)) {
    return result::G2_NOT_VERIFIED;
  }
  auto lease = setup_.registry->acquire_owner(kKindRoute, process, file);
  if (!lease) return result::G2_NOT_VERIFIED;
  const auto fail = [&] {
    stopped_.store(true);
    gc_unregister();
    std::lock_guard guard(lock_);
    lease_.reset();
    owner_process_ = 0;
    owner_file_ = 0;
    return result::G2_NOT_VERIFIED;
  };
  // The enrolment binds the owner to the boot the witness proves.
  if (!setup_.boot_identity()) return fail();
  {
    std::lock_guard guard(lock_);
    lease_ = lease;
    owner_process_ = process;
    owner_file_ = file;
    family_ = request.family;
    app_ = request.app;
    sd_ = request.sd;
  }
  Id16 service{};
  if (kernel_.create_uuid(service) != STATUS_SUCCESS || all_zero(service) ||
      service == setup_.driver_instance) {
    return fail();
  }
  service_ = service;
  ring_ = DiagnosticsRing::create(setup_.driver_instance, service_);
  // The redirect nonce ring starts full.
  if (!classify_.nonces().fill()) return fail();
  condition_digest_ = gc_conditions(app_, sd_);
  if (gc_register() != STATUS_SUCCESS || !gs_inventory()) return fail();
  if (!gc_add_service_filters()) return fail();
  for (const std::size_t entry : service_entries_) {
    if (!filters_->gc_inventory(engine_, entry, app_, sd_)) return fail();
  }
  if (stopped_.load() || setup_.registry->check_owner(*lease) != 0) return fail();
  // The store's observer: the service's own bindings, admitted before any scope exists.
  {
    StorePrepare observer;
    observer.service_app = app_;
    observer.service_sd = sd_;
    observer.policy.window.driver = setup_.driver_instance;
    observer.policy.window.service = service_;
    for (const std::size_t entry : service_entries_) {
      if (auto e = filters_->entry(entry)) observer.filters.push_back(e->binding);
    }
    if (store_->admit_observer(observer, process, file) != result::G2_OK) return fail();
  }
  if (!gc_attach_udp(process, file)) return fail();
  if (expiry_.start() != result::G2_OK) return fail();
  std::lock_guard guard(lock_);
  enrolled_ = true;
  return result::G2_OK;
}

std::uint32_t RouteCoordinator::gc_register() {
  writer_.lock();
  const auto done = [&](std::uint32_t status) {
    writer_.unlock();
    return status;
  };
  filters_ = std::make_unique<CoordinatorFilters>(family_);
  // Subscribed before the session opens, so no state change after the open is missed.
  if (!bfe_subscription_) {
    bfe_subscription_ = engine_.subscribe_state([this](bool) { gc_bfe_changed(); });
  }
  // A dynamic session: its objects vanish with it.
  const filtering::SessionId opened = engine_.open_session(true);
  if (opened == 0) {
    management_dead_.store(true);
    return done(STATUS_DEVICE_NOT_READY);
  }
  session_ = opened;
  management_live_.store(true);
  if (!engine_.running()) {
    management_dead_.store(true);
    return done(STATUS_DEVICE_NOT_READY);
  }
  if (const std::uint32_t status = gc_register_callouts(); status != STATUS_SUCCESS) {
    return done(status);
  }
  // Provider, sublayer and management callouts in one transaction.
  if (engine_.begin(*session_) != filtering::error::kSuccess) return done(STATUS_ACCESS_DENIED);
  bool ok = engine_.add_provider(*session_, {G2C_PROVIDER_INIT, kProviderName, 0, {}, {}}) ==
            filtering::error::kSuccess;
  filtering::Sublayer sublayer;
  sublayer.key = G2C_SUBLAYER_INIT;
  sublayer.name = kSublayerName;
  sublayer.provider = G2C_PROVIDER_INIT;
  sublayer.weight = kCoordinatorSublayerWeight;
  ok = ok && engine_.add_sublayer(*session_, sublayer) == filtering::error::kSuccess;
  for (const std::uint32_t f : families_of(family_)) {
    for (std::uint32_t role = 1; ok && role <= G2C_ROLES; ++role) {
      filtering::Callout callout;
      callout.key = gc_key(role, f, 0, KeyKind::callout);
      callout.name = kCalloutName;
      callout.provider = G2C_PROVIDER_INIT;
      callout.applicable_layer = *gc_layer(role, f);
      ok = engine_.add_callout(*session_, callout) == filtering::error::kSuccess;
    }
  }
  ok = ok && gs_register_management() == STATUS_SUCCESS;
  if (!ok) {
    engine_.abort(*session_);
    return done(STATUS_ACCESS_DENIED);
  }
  if (engine_.commit(*session_) != filtering::error::kSuccess) return done(STATUS_ACCESS_DENIED);
  if (!namespace_inventory()) return done(STATUS_ACCESS_DENIED);
  return done(STATUS_SUCCESS);
}

// The service's own filters of each family, in one transaction.
bool RouteCoordinator::gc_add_service_filters() {
  kernel::PushLock& writer = writer_;
  writer.lock();
  bool added = engine_.begin(*session_) == filtering::error::kSuccess;
  for (const std::uint32_t f : families_of(family_)) {
    for (const std::uint32_t role : kServiceRoles) {
      if (!added) break;
      auto got =
          filters_->gc_add_filter(engine_, *session_, role, f, 0, app_, sd_, condition_digest_, 0);
      if (got.entry) service_entries_.push_back(*got.entry);
      added = got.status == filtering::error::kSuccess;
    }
  }
  if (!added) {
    engine_.abort(*session_);
    writer.unlock();
    return false;
  }
  const bool committed = engine_.commit(*session_) == filtering::error::kSuccess;
  writer.unlock();
  return committed;
}

// The enrolment's UDP module, and the route authority of the admission coordinator.
bool RouteCoordinator::gc_attach_udp(kernel::ProcessId process, kernel::FileId file) {
  UdpModuleSetup udp;
  udp.engine = &engine_;
  udp.store = store_.get();
  udp.owner_holds = [this, process, file] { return gc_owner_lease(process, file); };
  udp.now_ms = [this] { return kernel_.interrupt_time_ms(); };
  udp.delay_ms = [this](std::uint32_t ms) { kernel_.delay_ms(ms); };
  udp.owner_process = process;
  udp.owner_file = file;
  udp.driver = setup_.driver_instance;
  udp.service = service_;
  udp.family = family_;
  udp.remove_lock = setup_.remove_lock;
  udp.diagnostics = ring_.get();
  udp_ = UdpModule::create(udp);
  if (!udp_ || setup_.admission == nullptr) return false;
  setup_.admission->attach(this, [this](std::uint64_t scope, const filtering::ClassifyValues& v) {
    return classify_.gc_admission_query(scope, v);
  });
  return true;
}

// The coordinator's callouts and the stream callouts in the kernel; the writer lock is held.
std::uint32_t RouteCoordinator::gc_register_callouts() {
  // The callouts in the kernel.
  for (const std::uint32_t f : families_of(family_)) {
    for (std::uint32_t role = 1; role <= G2C_ROLES; ++role) {
      const auto key = gc_key(role, f, 0, KeyKind::callout);
      std::uint32_t id = 0;
      const auto notify = [this](filtering::NotifyType type, const filtering::Filter& filter) {
        return filters_->gc_notify(true, stopped_.load(), type, &filter, losses_);
      };
      const auto classify = [this](const filtering::ClassifyValues& values,
                                   const filtering::Filter& filter) {
        return classify_.gc_classify(values, filter);
      };
      // The closure callouts hold the TCP flow slots as their flow contexts.
      filtering::FlowDelete flow_delete;
      if (role == G2B_GAME_CLOSE || role == G2B_SERVICE_CLOSE) {
        flow_delete = [this](filtering::Layer layer, std::uint32_t callout, std::uint64_t context) {
          leases_.gc_flow_delete(layer, callout, context);
        };
      }
      if (engine_.register_callout(key, notify, &id, classify, flow_delete) !=
          filtering::error::kSuccess) {
        return STATUS_ACCESS_DENIED;
      }
      registered_callouts_.push_back(key);
      filters_->set_callout_id(role, f, id);
    }
  }
  // The stream callouts.
  const auto slots = stream_slots();
  for (std::size_t j = 0; j < slots.size(); ++j) {
    const auto key = gs_key(slots[j].role, slots[j].family, KeyKind::callout);
    std::uint32_t id = 0;
    const auto notify = [this](filtering::NotifyType type, const filtering::Filter& filter) {
      return gs_notify(type, filter);
    };
    const auto classify = [this](const filtering::ClassifyValues& values,
                                 const filtering::Filter& filter) {
      return leases_.gc_stream_classify(values, filter);
    };
    const auto flow_delete = [this](filtering::Layer layer, std::uint32_t callout,
                                    std::uint64_t context) {
      leases_.gc_stream_delete(layer, callout, context);
    };
    if (engine_.register_callout(key, notify, &id, classify, flow_delete) !=
        filtering::error::kSuccess) {
      return STATUS_ACCESS_DENIED;
    }
    registered_callouts_.push_back(key);
    stream_callout_[j] = id;
  }
  return STATUS_SUCCESS;
}

std::vector<RouteCoordinator::StreamSlot> RouteCoordinator::stream_slots() const {
  if (family_ == 0) {
    return {{G2S_GAME, 4}, {G2S_SERVICE, 4}, {G2S_GAME, 6}, {G2S_SERVICE, 6}};
  }
  return {{G2S_GAME, family_}, {G2S_SERVICE, family_}};
}

std::uint32_t RouteCoordinator::gs_register_management() {
  bool ok = engine_.add_provider(*session_, {G2S_PROVIDER_INIT, kStreamProviderName, 0, {}, {}}) ==
            filtering::error::kSuccess;
  filtering::Sublayer sublayer;
  sublayer.key = G2S_SUBLAYER_INIT;
  sublayer.name = kStreamSublayerName;
  sublayer.provider = G2S_PROVIDER_INIT;
  sublayer.weight = kStreamSublayerWeight;
  ok = ok && engine_.add_sublayer(*session_, sublayer) == filtering::error::kSuccess;
  const auto slots = stream_slots();
  for (std::size_t j = 0; ok && j < slots.size(); ++j) {
    filtering::Callout callout;
    callout.key = gs_key(slots[j].role, slots[j].family, KeyKind::callout);
    callout.name = kStreamCalloutName;
    callout.provider = G2S_PROVIDER_INIT;
    callout.applicable_layer = stream_layer(slots[j].family);
    ok = engine_.add_callout(*session_, callout) == filtering::error::kSuccess;
    if (!ok) break;
    {
      std::lock_guard guard(lock_);
      stream_installed_[j] = true;
    }
    std::uint64_t id = 0;
    ok = engine_.add_filter(*session_, gs_descriptor(slots[j].role, slots[j].family), &id) ==
         filtering::error::kSuccess;
    std::lock_guard guard(lock_);
    stream_filter_[j] = id;
  }
  return ok ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

bool RouteCoordinator::gs_inventory() const {
  const auto provider = engine_.provider(G2S_PROVIDER_INIT);
  const auto sublayer = engine_.sublayer(G2S_SUBLAYER_INIT);
  if (!provider || provider->flags != 0 || !provider->provider_data.empty() || !sublayer ||
      sublayer->provider != G2S_PROVIDER_INIT || sublayer->weight != kStreamSublayerWeight ||
      sublayer->flags != 0 || !sublayer->provider_data.empty()) {
    return false;
  }
  const auto slots = stream_slots();
  for (std::size_t j = 0; j < slots.size(); ++j) {
    std::uint64_t id = 0;
    std::uint32_t callout_id = 0;
    {
      std::lock_guard guard(lock_);
      id = stream_filter_[j];
      callout_id = stream_callout_[j];
    }
    const auto key = gs_key(slots[j].role, slots[j].family, KeyKind::filter);
    const auto callout_key = gs_key(slots[j].role, slots[j].family, KeyKind::callout);
    const auto layer = stream_layer(slots[j].family);
    const auto f = id == 0 ? std::nullopt : engine_.filter_by_id(id);
    if (!f || f->filter_id != id || (f->flags & ~filtering::kFilterFlagIndexed) != 0 ||
        f->key != key || f->provider != G2S_PROVIDER_INIT || f->sublayer != G2S_SUBLAYER_INIT ||
        f->layer != layer || f->action != filtering::ActionType::callout_unknown ||
        f->callout != callout_key || f->raw_context != 0 || !f->provider_data.empty() ||
        !f->conditions.empty() || f->weight != kStreamFilterWeight) {
      return false;
    }
    const auto c = engine_.callout(callout_key);
    if (!c || c->flags != filtering::kCalloutFlagRegistered || callout_id == 0 ||
        c->callout_id != callout_id || c->key != callout_key || c->provider != G2S_PROVIDER_INIT ||
        c->applicable_layer != layer || !c->provider_data.empty()) {
      return false;
    }
  }
  return true;
}

std::uint32_t RouteCoordinator::gs_notify(filtering::NotifyType type,
                                          const filtering::Filter& filter) {
  const bool deletion = type == filtering::NotifyType::delete_filter;
  if (!deletion && filter.key.is_nil()) return STATUS_ACCESS_DENIED;
  // The slot whose filter this is, on that slot's own callout.
  const auto slots = stream_slots();
  const auto callout = engine_.callout(filter.callout);
  for (std::size_t j = 0; j < slots.size(); ++j) {
    std::lock_guard guard(lock_);
    const bool same = deletion ? filter.filter_id != 0 && stream_filter_[j] == filter.filter_id
                               : gs_key(slots[j].role, slots[j].family, KeyKind::filter) == filter.key;
    if (!same || stream_callout_[j] == 0 || !callout || callout->callout_id != stream_callout_[j]) {
      continue;
    }
    if (deletion) {
      stream_installed_[j] = false;
      store_->degrade();
    }
    return stopped_.load() ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
  }
  return STATUS_ACCESS_DENIED;
}

bool RouteCoordinator::namespace_inventory() const {
  const auto provider = engine_.provider(G2C_PROVIDER_INIT);
  const auto sublayer = engine_.sublayer(G2C_SUBLAYER_INIT);
  return provider && provider->flags == 0 && provider->provider_data.empty() && sublayer &&
         sublayer->provider == G2C_PROVIDER_INIT && sublayer->weight == kCoordinatorSublayerWeight &&
         sublayer->flags == 0 && sublayer->provider_data.empty();
}

void RouteCoordinator::gc_bfe_changed() {
  // Whatever the new state, a live session did not survive it. The owner is fenced at once (no
  // expiry pass runs yet to do it later): the store is degraded and every request refused.
  if (!management_live_.load() || management_dead_.exchange(true)) return;
  store_->degrade();
  stopped_.store(true);
}

void RouteCoordinator::gc_unregister() {
  if (bfe_subscription_) engine_.unsubscribe_state(*bfe_subscription_);
  bfe_subscription_.reset();
  writer_.lock();
  // Closing the dynamic session deletes its objects, the filters first.
  if (session_) engine_.close_session(*session_);
  session_.reset();
  std::vector<filtering::Guid> busy;
  for (const auto& key : registered_callouts_) {
    if (engine_.unregister_callout(key) != filtering::error::kSuccess &&
        engine_.callout_registered(key)) {
      busy.push_back(key);
    }
  }
  registered_callouts_ = std::move(busy);
  writer_.unlock();
}

void RouteCoordinator::gc_owner_fast() {
  {
    std::lock_guard guard(lock_);
    if (fast_done_) return;
    fast_done_ = true;
    drain_started_ms_ = drain_forced_ms_ = kernel_.interrupt_time_ms();
  }
  stopped_.store(true);
  gc_diag_owner(kDrainBeginKind, result::G2C_OWNER_PENDING);
  expiry_.stop();
  retirement_.stop();
  // The admission side loses the owner's route authority; the UDP module routes no more.
  if (setup_.admission != nullptr) setup_.admission->fence_owner(this);
  if (udp_) {
    udp_->fence(0);
    if (management_dead_.load()) udp_->management_lost();
  }
  gc_unregister();
  store_->stop();
  std::lock_guard guard(lock_);
  lease_.reset();
}

void RouteCoordinator::gc_diag_owner(std::uint16_t kind, std::uint32_t status) {
  if (!ring_) return;
  DiagnosticEvent event;
  event.kind = kind;
  event.native_ms = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  event.status = status;
  ring_->record(event);
}

void RouteCoordinator::stop() {
  gc_owner_fast();
}

std::uint32_t RouteCoordinator::owner_drain() {
  {
    std::lock_guard guard(lock_);
    if (drained_) return result::G2_OK;
  }
  gc_owner_fast();
  const std::uint64_t now = kernel_.interrupt_time_ms();
  // Fast stop closed the session; callouts the engine kept are asked again.
  if (registration_parked()) gc_unregister();
  // Flows and stream leases end before anything they call into goes; every 10 s their
  // contexts are removed again.
  if (leases_.gc_wait_flows(0, 1000) != result::G2_OK ||
      leases_.gs_wait_scope(0, 1000) != result::G2_OK) {
    bool force = false;
    {
      std::lock_guard guard(lock_);
      if (now - drain_forced_ms_ >= 10000) {
        drain_forced_ms_ = now;
        force = true;
      }
    }
    if (force) leases_.gc_flows_remove(0);
    return result::G2C_OWNER_PENDING;
  }
  std::uint64_t started = 0;
  {
    std::lock_guard guard(lock_);
    started = drain_started_ms_;
  }
  if (now - started < 30000 && registration_parked()) return result::G2C_OWNER_PENDING;
  // No request or callback of the owner runs any more.
  requests_.wait_idle();
  if (udp_) {
    if (management_dead_.load()) udp_->management_lost();
    udp_.reset();
  }
  if (setup_.admission != nullptr) setup_.admission->owner_drained(this);
  gc_diag_owner(kDrainDoneKind, result::G2_OK);
  std::lock_guard guard(lock_);
  lease_.reset();
  drained_ = true;
  return result::G2_OK;
}

bool RouteCoordinator::drained() const {
  std::lock_guard guard(lock_);
  return drained_;
}

bool RouteCoordinator::registration_parked() const {
  writer_.lock();
  const bool parked = !registered_callouts_.empty();
  writer_.unlock();
  return parked;
}

bool RouteCoordinator::parked_retry() {
  if (registration_parked()) gc_unregister();
  return !registration_parked();
}

bool RouteCoordinator::management_open() const {
  writer_.lock();
  const bool open = session_.has_value();
  writer_.unlock();
  return open;
}

void RouteCoordinator::process_exit(kernel::ProcessId pid) {
  std::lock_guard guard(lock_);
  if (owner_process_ != 0 && pid == owner_process_) stopped_.store(true);
}

void RouteCoordinator::cleanup(kernel::FileId file) {
  {
    std::lock_guard guard(lock_);
    if (owner_file_ != 0 && file != owner_file_) return;
  }
  gc_owner_fast();
}

// ---- Small handlers -------------------------------------------------------------------------

std::uint32_t RouteCoordinator::boot_query(const ChallengeRecord& query, Bytes& reply) const {
  const auto identity = setup_.boot_identity();
  if (!identity) return result::G2_NOT_VERIFIED;
  Ekb1 boot;
  boot.request_id = query.request_id;
  boot.boot_identity = *identity;
  boot.driver = setup_.driver_instance;
  boot.service = service_;
  boot.challenge = query.challenge;
  boot.sequence = sequence_floor();
  boot.now_ms = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  reply = encode(boot);
  return result::G2_OK;
}

std::uint32_t RouteCoordinator::boot_epoch(const ChallengeRecord& query, Bytes& reply) const {
  // The boot the coordinator was made in must still be the system's.
  if (kernel_.boot_id != setup_.boot_id || kernel_.boot_id == 0 || all_zero(service_)) {
    return result::G2_NOT_VERIFIED;
  }
  Ebr1 epoch;
  epoch.request_id = query.request_id;
  epoch.boot_id = kernel_.boot_id;
  epoch.driver = setup_.driver_instance;
  epoch.service = service_;
  epoch.now_ms = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  epoch.challenge = query.challenge;
  reply = encode(epoch);
  return result::G2_OK;
}

std::uint32_t RouteCoordinator::gc_readiness(const ChallengeRecord& query, Bytes& reply) const {
  if (!setup_.boot_identity() || !namespace_inventory()) return result::G2_NOT_VERIFIED;
  // Every service filter still installed and exact.
  std::size_t counted = 0;
  for (const std::size_t entry : service_entries_) {
    const auto held = filters_->entry(entry);
    if (!held || held->scope != 0 || !held->installed ||
        !filters_->gc_inventory(engine_, entry, app_, sd_)) {
      break;
    }
    ++counted;
  }
  if (counted != (family_ == 0 ? 14u : 7u)) return result::G2_NOT_VERIFIED;
  // The dual-family UDP bit needs both families and the UDP module; the module's own bits
  // need the module.
  std::uint64_t mask = family_ == 0 ? 0xFFFF : family_ == 4 ? 0xFEBF : family_ == 6 ? 0xFF5F : 0xFE1F;
  if (family_ != 0 || !udp_) mask &= ~std::uint64_t{0x0200};
  if (!udp_) mask &= ~std::uint64_t{0x0180};
  Pbr1 ready;
  ready.request_id = query.request_id;
  ready.ready = mask;
  ready.driver = setup_.driver_instance;
  ready.service = service_;
  ready.challenge = query.challenge;
  ready.family = family_;
  {
    // The scope tracking slots in use: one per scope that has work or is closing. This
    // request has no scope, so an owner with nothing outstanding answers 0.
    std::lock_guard guard(lock_);
    std::vector<std::uint64_t> scopes;
    for (const Work& w : requests_.works()) {
      if (w.used && w.scope != 0) scopes.push_back(w.scope);
    }
    for (const FenceNote& note : fences_.notes()) {
      if (note.scope != 0) scopes.push_back(note.scope);
    }
    std::sort(scopes.begin(), scopes.end());
    const auto distinct = std::unique(scopes.begin(), scopes.end()) - scopes.begin();
    ready.busy = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(distinct, G2N_SCOPES));
  }
  ready.now_ms = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  // The proof stands only while the boot it was made in is still proved.
  if (!setup_.boot_identity()) return result::G2_NOT_VERIFIED;
  reply = encode(ready);
  return result::G2_OK;
}

std::uint64_t RouteCoordinator::sequence_floor() const {
  std::uint64_t listener = 0;
  {
    std::lock_guard guard(lock_);
    listener = publication_.generation();
  }
  return std::max(store_->sequence_floor(), listener);
}

}  // namespace quorvan::driver

namespace quorvan::driver {

std::uint32_t RouteCoordinator::gc_admission(const Work& work, Bytes& reply, bool& replied,
                                             std::uint64_t& selection, std::uint64_t& authorization,
                                             std::uint32_t& remaining) {
  selection = authorization = 0;
  remaining = 0;
  replied = false;
  AdmissionCoordinator* admission = setup_.admission;
  if (admission == nullptr) return result::G2_NOT_VERIFIED;
  const AdmissionHeader header = read_admission_header(work.data)->header;
  const std::uint32_t action = header.action;
  const std::uint64_t request_id = header.request_id;
  // The read-only replies, each only into its own reply size.
  if (action == admission::kUnloadStatus && work.output == kAdmissionStatusBytes) {
    std::array<std::uint8_t, kAdmissionStatusBytes> out{};
    const std::uint32_t answer = admission->unload_status(work.data, setup_.driver_instance, out);
    reply.assign(out.begin(), out.end());
    replied = true;
    return answer;
  }
  if (action == admission::kRefusals && work.output == kAdmissionRefusalsBytes) {
    std::array<std::uint8_t, kAdmissionRefusalsBytes> out{};
    const std::uint32_t answer = admission->read_refusals(work.data, setup_.driver_instance, out);
    reply.assign(out.begin(), out.end());
    replied = true;
    return answer;
  }
  if (action == admission::kRetirement && work.output == kAdmissionEnumerationBytes) {
    RetirementAnswer out;
    const std::uint32_t answer = admission->enumerate(work.data, out);
    out.driver = setup_.driver_instance;
    {
      std::lock_guard guard(lock_);
      out.service = service_;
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
    if (setup_.registry->trusted_image(size, digest) != 0) {
      admission->report_dispatch(admission_step::G2A_STEP_DISPATCH_RECOVERY_RELEASE,
                                 admission_step::G2A_KIND_VALUE_REFUSED, action,
                                 static_cast<std::uint32_t>(size), 0, request_id, 0, work.process);
      return result::G2_NOT_VERIFIED;
    }
  }
  AdmissionCoordinator::Control out;
  const std::uint32_t answer =
      admission->control(work.data, work.grant_until, kernel_.interrupt_time_ms(), out);
  if (answer != result::G2_OK) return answer;
  // The owner may have gone while the request ran: its grant must not stay live.
  if (gc_owner(work.process, work.file) != result::G2_OK) {
    admission->fence_owner(this);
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

}  // namespace quorvan::driver
