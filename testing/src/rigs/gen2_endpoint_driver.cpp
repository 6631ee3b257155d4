#include "testing/rigs/gen2_endpoint_driver.hpp"

#include <mutex>
#include <stdexcept>
#include <string_view>

#include "driver/native_codes.hpp"
#include "platform/model/device_channel.hpp"
#include "testing/rigs/gen2_permits.hpp"

namespace quorvan::testing {

struct FakeEndpointDriver::State {
  std::mutex mutex;
  driver::Epw1 policy;
  driver::Epc1 candidate;
  api_types::SocketAddress ingress;
  std::uint64_t listener_generation = 0x4C5347;
  std::uint64_t publications = 0;
  driver::Epb1 binding;  // the template until redeemed
  bool redeemed = false;
  std::uint32_t remaining_ms = 0;
  std::uint64_t renewals = 0;
  std::uint64_t queries = 0;
  std::uint64_t refreshes = 0;
  std::uint64_t grant_refreshes = 0;
  std::uint32_t last_grant_ms = 0;
  std::uint64_t grant_sequence = 0;
  std::uint64_t status_requests = 0;
  std::uint64_t revocations = 0;
  FakeEndpointDriver::Faults faults;
};

namespace {

FakeReply era(const driver::Epb1& binding, const driver::Epc1& candidate, std::uint64_t request,
              std::uint64_t renewal, std::uint64_t proxy, std::uint64_t peer,
              std::uint32_t remaining_ms) {
  driver::Era1 reply;
  reply.request_id = request;
  reply.receipt = candidate.receipt;
  reply.renewal = renewal;
  reply.remaining_ms = remaining_ms;
  reply.proxy_endpoint = proxy;
  reply.peer_endpoint = peer;
  const auto bytes = driver::encode(binding);
  std::copy(bytes.begin(), bytes.end(), reply.endpoint.begin());
  return FakeReply{0, driver::encode(reply), {}};
}

constexpr std::uint32_t kInvalidParameter = 0xC000000D;

}  // namespace

FakeEndpointDriver::FakeEndpointDriver(const api_types::SocketAddress& listener,
                                       const api_types::SocketAddress& ingress,
                                       std::uint32_t remaining_ms)
    : ingress_(ingress), state_(std::make_shared<State>()) {
  driver::Epb1 binding = good_endpoint_record();
  driver::Epc1& candidate_ = state_->candidate;
  driver::Epw1& policy_ = state_->policy;
  state_->ingress = ingress;
  driver_identity_ = binding.driver;
  service_identity_ = binding.service;
  candidate_.family = 4;
  candidate_.driver = binding.driver;
  candidate_.service = binding.service;
  candidate_.scope = binding.scope;
  candidate_.policy = binding.policy;
  candidate_.listener = binding.listener;
  candidate_.flow = binding.flow;
  candidate_.receipt = binding.receipt;
  candidate_.listener_endpoint = 30;
  for (std::size_t i = 0; i < candidate_.nonce.size(); ++i) {
    candidate_.nonce[i] = static_cast<std::uint8_t>(31 + i);
  }
  candidate_.destination_address = binding.destination_address;
  candidate_.destination_port = binding.destination_port;
  candidate_.listener_port = listener.port;
  candidate_.compartment = binding.compartment;
  candidate_.expiry = 77;
  candidate_.listener_address = listener.ip.octets;
  auto derived = driver::derive_policy_window(binding, candidate_, ingress);
  if (!derived) throw std::runtime_error("policy window: " + derived.error().message);
  policy_ = *derived;
  candidate_.policy_window_digest = driver::policy_window_digest(policy_);
  binding.candidate_digest = driver::candidate_digest(candidate_);
  binding.candidate_nonce = candidate_.nonce;
  binding.lease_until = 1000;
  state_->binding = binding;
  state_->remaining_ms = remaining_ms;
}

std::vector<FakeStep> FakeEndpointDriver::steps(std::size_t count) const {
  auto answer = [state = state_](std::span<const std::uint8_t> input) {
    const std::string_view tag(reinterpret_cast<const char*>(input.data()),
                               std::min<std::size_t>(4, input.size()));
    std::lock_guard lock(state->mutex);
    const auto& candidate = state->candidate;
    auto acknowledge = [&](std::uint64_t request, std::uint32_t operation, std::uint64_t subject,
                           std::uint64_t object, std::uint64_t sequence, std::uint32_t granted) {
      driver::Eak1 ack;
      ack.request_id = request;
      ack.operation = operation;
      ack.subject = subject;
      ack.object = object;
      ack.sequence = sequence;
      ack.granted_ms = granted;
      ack.driver = state->binding.driver;
      ack.service = state->binding.service;
      return FakeReply{0, driver::encode(ack), {}};
    };
    if (tag == "ELS1") {
      auto request = driver::decode_els1(input);
      if (!request) return FakeReply{kInvalidParameter, {}, {}};
      ++state->publications;
      return acknowledge(request->request_id, 2, request->scope, state->listener_generation, 0, 0);
    }
    if (tag == "EPT1") {
      auto request = driver::decode_ept1(input);
      if (!request) return FakeReply{kInvalidParameter, {}, {}};
      return acknowledge(request->request_id, 6, request->policy.scope, request->policy.policy, 0,
                         0);
    }
    if (tag == "EPP1") {
      auto request = driver::decode_epp1(input);
      if (!request) return FakeReply{kInvalidParameter, {}, {}};
      ++state->publications;
      // The published window becomes the scope's: the candidate and the binding follow it.
      const auto& w = request->policy;
      state->policy = w;
      auto& c = state->candidate;
      c.scope = w.scope;
      c.policy = w.policy;
      c.listener = w.listener;
      c.listener_endpoint = w.listener_endpoint;
      c.listener_address = w.listening_local;
      c.listener_port = w.listening_local_port;
      c.compartment = w.listening_compartment;
      c.policy_window_digest = driver::policy_window_digest(w);
      auto& b = state->binding;
      b.scope = w.scope;
      b.policy = w.policy;
      b.policy_value_2 = w.policy_value_2;
      b.listener = w.listener;
      b.policy_value_4 = w.policy_value_4;
      b.policy_value_5 = w.policy_value_5;
      b.session_value = w.session_value;
      b.app = w.app;
      b.descriptor = w.descriptor;
      b.account = w.account;
      b.account_session = w.account_session;
      b.target_key = w.target_key;
      b.target_address = w.target_address;
      b.target_binding = w.target_binding;
      b.compartment = w.listening_compartment;
      b.candidate_digest = driver::candidate_digest(c);
      state->grant_sequence = 1;
      return acknowledge(request->request_id, 3, w.scope, w.policy, 1, request->grant_ms);
    }
    if (tag == "EGR1") {
      auto request = driver::decode_egr1(input);
      if (!request || state->faults.grant_refresh_refused) {
        return FakeReply{kInvalidParameter, {}, {}};
      }
      ++state->grant_refreshes;
      state->last_grant_ms = request->grant_ms;
      const auto next = state->faults.grant_refresh_repeats_sequence ? request->previous
                                                                     : request->previous + 1;
      state->grant_sequence = next;
      return acknowledge(request->request_id, 3, request->scope, state->policy.policy, next,
                         request->grant_ms);
    }
    if (tag == "EGS1" || tag == "ERV1") {
      const bool revoke = tag == "ERV1";
      auto request = driver::decode_scope_record(
          revoke ? driver::ScopeRecordKind::revoke : driver::ScopeRecordKind::status, input);
      if (!request) return FakeReply{kInvalidParameter, {}, {}};
      if (!revoke) {
        ++state->status_requests;
        if (state->faults.status_refused) return FakeReply{kInvalidParameter, {}, {}};
        return acknowledge(request->request_id, 5, request->scope, state->policy.policy,
                           state->grant_sequence, 20000);
      }
      ++state->revocations;
      if (state->faults.revoke_failures > 0) {
        --state->faults.revoke_failures;
        return FakeReply{state->faults.revoke_busy ? platform::ntstatus::kDeviceBusy
                                                   : kInvalidParameter,
                         {},
                         {}};
      }
      return acknowledge(request->request_id, 4, request->scope, state->policy.policy, 0, 0);
    }
    if (tag == "ERQ1") {
      auto request = driver::decode_erq1(input);
      if (!request || state->redeemed) return FakeReply{kInvalidParameter, {}, {}};
      auto& b = state->binding;
      b.redemption_value_a = request->redemption_value_a;
      b.redemption_value_b = request->redemption_value_b;
      b.redemption_value_c = request->redemption_value_c;
      b.source_address = request->proxy_remote;
      b.source_port = request->proxy_remote_port;
      state->redeemed = true;
      return era(b, candidate, request->request_id, 1, request->proxy_endpoint,
                 request->peer_endpoint, state->remaining_ms);
    }
    const bool renewal = tag == "ERN1";
    const bool refresh = tag == "EGF1";
    auto request = driver::decode_lease_record(renewal   ? driver::LeaseRecordKind::renewal
                                               : refresh ? driver::LeaseRecordKind::refresh
                                                         : driver::LeaseRecordKind::query,
                                               input);
    if (!request || !state->redeemed) return FakeReply{kInvalidParameter, {}, {}};
    auto answered = state->binding;
    if (renewal) {
      if (!state->faults.renewal_keeps_lease) state->binding.lease_until += 1000;
      answered = state->binding;
      ++state->renewals;
    } else {
      ++(refresh ? state->refreshes : state->queries);
      if (state->faults.query_changes_record) answered.compartment += 1;
    }
    // As the driver does: a renewal is answered with the sequence it moved the lease on to, a
    // query with the current one.
    return era(answered, candidate, request->request_id, request->renewal + (renewal ? 1 : 0),
               request->proxy_endpoint, request->peer_endpoint, state->remaining_ms);
  };
  std::vector<FakeStep> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(AnswerStep{0, answer});
  return out;
}

void FakeEndpointDriver::set_faults(const Faults& faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults = faults;
}

driver::Epw1 FakeEndpointDriver::policy() const {
  std::lock_guard lock(state_->mutex);
  return state_->policy;
}

driver::Epc1 FakeEndpointDriver::candidate() const {
  std::lock_guard lock(state_->mutex);
  return state_->candidate;
}

std::uint64_t FakeEndpointDriver::publications() const {
  std::lock_guard lock(state_->mutex);
  return state_->publications;
}

std::uint64_t FakeEndpointDriver::renewals() const {
  std::lock_guard lock(state_->mutex);
  return state_->renewals;
}

std::uint64_t FakeEndpointDriver::refreshes() const {
  std::lock_guard lock(state_->mutex);
  return state_->refreshes;
}

std::uint64_t FakeEndpointDriver::queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

std::uint64_t FakeEndpointDriver::grant_refreshes() const {
  std::lock_guard lock(state_->mutex);
  return state_->grant_refreshes;
}

std::uint32_t FakeEndpointDriver::last_grant_ms() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_grant_ms;
}

std::uint64_t FakeEndpointDriver::status_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->status_requests;
}

std::uint64_t FakeEndpointDriver::revocations() const {
  std::lock_guard lock(state_->mutex);
  return state_->revocations;
}

}  // namespace quorvan::testing
