// The route owner's requests as they arrive (see coordinator_entry.hpp).

#include "coordinator_entry.hpp"

#include <algorithm>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace status;

namespace {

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

Answer CoordinatorEntry::device_control(kernel::Request& request, kernel::ProcessId owner,
                                        kernel::FileId owner_file) {
  const std::uint32_t code = request.code();
  const std::uint32_t function = (code >> 2) & 0xFFF;
  // The UDP module answers its own functions, for the enrolled owner only.
  if (is_udp_function(function)) {
    if (c_.gc_owner(owner, owner_file) != result::G2_OK || !c_.udp_)
      return {STATUS_ACCESS_DENIED, 0};
    return {c_.udp_->request(request, owner, owner_file), 0};
  }
  if (const auto refused = gc_check_buffers(request, function, owner, owner_file)) {
    return *refused;
  }
  if (code != native_code(function) || !worker_function(function)) {
    return {STATUS_INVALID_DEVICE_REQUEST, 0};
  }
  // The coordinator's stop refuses new work.
  if (c_.stopped_.load() && function != function::kServiceBinding) {
    return {c_.gc_request_status(function, STATUS_ACCESS_DENIED), 0};
  }
  const std::uint32_t in = request.input_length();
  const ByteView input(request.system_buffer(),
                       std::min<std::size_t>(in, request.system_buffer_size()));
  const auto parsed = gc_request(function, input);
  if (!parsed) return {c_.gc_request_status(function, STATUS_ACCESS_DENIED), 0};
  return c_.work_.gc_queue(request, function, *parsed, owner, owner_file);
}

std::optional<Answer> CoordinatorEntry::gc_check_buffers(kernel::Request& request,
                                                         std::uint32_t function,
                                                         kernel::ProcessId owner,
                                                         kernel::FileId owner_file) const {
  const std::uint32_t in = request.input_length();
  const std::uint32_t out = request.output_length();
  const std::uint8_t* buffer = request.system_buffer();
  const ByteView input =
      buffer == nullptr ? ByteView{}
                        : ByteView(buffer, std::min<std::size_t>(in, request.system_buffer_size()));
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

std::optional<ParsedRequest> CoordinatorEntry::gc_request(std::uint32_t function,
                                                          ByteView record) const {
  switch (function) {
    case function::kHandshake: {
      if (record.size() != kEph1Bytes || !decode_eph1(record)) return std::nullopt;
      return ParsedRequest{0, 0};
    }
    case function::kServiceBinding: {
      auto r = decode_esb1(record);
      if (!r) return std::nullopt;
      return ParsedRequest{0, r->request_id};
    }
    case function::kBindingEpoch:
    case function::kBindingProof:
    case function::kBootQuery: {
      const ChallengeKind kind = function == function::kBindingEpoch ? ChallengeKind::binding_epoch
                                 : function == function::kBindingProof
                                     ? ChallengeKind::binding_proof
                                     : ChallengeKind::boot;
      auto r = decode_challenge(kind, record);
      if (!r) return std::nullopt;
      return ParsedRequest{0, r->request_id};
    }
    case function::kAdmission: {
      const auto header = decode_admission_header(record);
      if (!header) return std::nullopt;
      // The Direct lease's ceiling: the arrival time plus its milliseconds, when 1 to 30000.
      const std::uint32_t ms = header->lease_ms;
      return ParsedRequest{0, header->request_id, ms >= 1 && ms <= 30000 ? ms : 0};
    }
    case function::kRedeem: {
      // The request names its receipt by the redirect context the driver issued.
      auto r = decode_erq1(record);
      if (!r) return std::nullopt;
      const std::uint64_t scope = gc_receipt_scope(*r);
      if (scope == 0) return std::nullopt;
      return ParsedRequest{scope, r->request_id};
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
      return ParsedRequest{scope, r->request_id};
    }
    case function::kScopePublish: {
      auto r = decode_epp1(record);
      if (!r || r->policy.scope == 0) return std::nullopt;
      return ParsedRequest{r->policy.scope, r->request_id, r->grant_ms};
    }
    case function::kGrantRefresh: {
      auto r = decode_egr1(record);
      if (!r || r->scope == 0) return std::nullopt;
      return ParsedRequest{r->scope, r->request_id, r->grant_ms};
    }
    case function::kScopeRevoke: {
      auto r = decode_scope_record(ScopeRecordKind::revoke, record);
      if (!r) return std::nullopt;
      return ParsedRequest{r->scope, r->request_id};
    }
    case function::kListenerLease: {
      auto r = decode_els1(record);
      if (!r) return std::nullopt;
      return ParsedRequest{r->scope, r->request_id};
    }
    case function::kScopeTargets: {
      auto r = decode_ept1(record);
      if (!r || r->policy.scope == 0) return std::nullopt;
      return ParsedRequest{r->policy.scope, r->request_id};
    }
    case function::kScopeStatus: {
      // Only a published, admitted scope of this coordinator's identities has a status.
      auto r = decode_scope_record(ScopeRecordKind::status, record);
      if (!r || !gc_scope_readable(r->scope)) return std::nullopt;
      return ParsedRequest{r->scope, r->request_id};
    }
    default: {
      // The records of the handlers not built yet: their common header is checked here and the
      // worker refuses them as not ready.
      const auto header = read_header(record);
      if (!header || header->version != 1 || record.size() < 16) return std::nullopt;
      const std::uint64_t id = base::load_le<std::uint64_t>(record.data() + 8);
      if (id == 0) return std::nullopt;
      return ParsedRequest{0, id};
    }
  }
}

std::uint64_t CoordinatorEntry::gc_receipt_scope(const Erq1& redeem) const {
  return c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& receipt : engine.receipts) {
      if (receipt.state != ReceiptState::free && receipt.candidate == redeem.candidate) {
        return receipt.scope;
      }
    }
    return std::uint64_t{0};
  });
}

std::uint64_t CoordinatorEntry::gc_receipt_scope(const LeaseRecord& lease) const {
  return c_.store_->with_engine([&](const EndpointEngine& engine) {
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

bool CoordinatorEntry::gc_scope_readable(std::uint64_t scope) const {
  Id16 service{};
  {
    std::lock_guard guard(c_.lock_);
    service = c_.service_;
  }
  StoreRead read;
  if (c_.store_->read_acquire(scope, c_.setup_.driver_instance, service, read) != 0) return false;
  RouteStore::read_release(read);
  return true;
}

}  // namespace quorvan::driver
