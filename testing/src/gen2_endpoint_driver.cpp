/*
 * Imitates the endpoint driver for tests by answering encoded requests with encoded records. The
 * constructor prepares a matching candidate, policy and binding; steps() hands out answer steps
 * that all work on one shared State. A redemption has to come first, after which renewals and
 * queries are answered from the redeemed binding. Faults set by a test make later answers deviate.
 */
#include "testing/gen2_endpoint_driver.hpp"

#include <mutex>
#include <stdexcept>
#include <string_view>

#include "driver/native_codes.hpp"
#include "testing/gen2_permits.hpp"

namespace quorvan::testing {

struct FakeEndpointDriver::State {
  std::mutex mutex;
  driver::Epb1 binding;  // the template until redeemed
  bool redeemed = false;
  std::uint32_t remaining_ms = 0;
  std::uint64_t renewals = 0;
  std::uint64_t queries = 0;
  FakeEndpointDriver::Faults faults;
};

namespace {

// The receipt comes from the candidate, while request, renewal and endpoint numbers are given by
// the caller. The whole binding is embedded in its encoded form.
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

// The records are linked by digests, so the order is fixed: the policy is derived from binding and
// candidate, its digest goes into the candidate, and the digest of the finished candidate goes
// into the binding. A candidate field changed after that would no longer match. Throws if no
// policy window can be derived.
FakeEndpointDriver::FakeEndpointDriver(const api_types::SocketAddress& listener,
                                       const api_types::SocketAddress& ingress,
                                       std::uint32_t remaining_ms)
    : ingress_(ingress), state_(std::make_shared<State>()) {
  driver::Epb1 binding = good_endpoint_record();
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
    // Gives distinct, repeatable bytes: 31, 32, 33 and so on.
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

// The steps share State through the captured pointer, so they carry on from one another, also
// across several calls of steps(), and stay usable after the driver object is gone.
std::vector<FakeStep> FakeEndpointDriver::steps(std::size_t count) const {
  auto answer = [state = state_, candidate = candidate_](std::span<const std::uint8_t> input) {
    // Cut to the input's length, so that an input shorter than four bytes is not read past its
    // end.
    const std::string_view tag(reinterpret_cast<const char*>(input.data()),
                               std::min<std::size_t>(4, input.size()));
    std::lock_guard lock(state->mutex);
    if (tag == "ERQ1") {
      auto request = driver::decode_erq1(input);
      // A binding is redeemed once; a second ERQ1 is refused and leaves the first redemption's
      // values in place.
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
    // Whatever is not ERN1 is decoded as a query, and a failed decode is refused below.
    const bool renewal = tag == "ERN1";
    auto request = driver::decode_lease_record(
        renewal ? driver::LeaseRecordKind::renewal : driver::LeaseRecordKind::query, input);
    if (!request || !state->redeemed) return FakeReply{kInvalidParameter, {}, {}};
    auto answered = state->binding;
    if (renewal) {
      // The lease moves from 1000 to 2000 on the first renewal. With renewal_keeps_lease it stays
      // put, yet the renewal is still counted and answered.
      if (!state->faults.renewal_keeps_lease) state->binding.lease_until += 1000;
      answered = state->binding;
      ++state->renewals;
    } else {
      ++state->queries;
      // Only the copy is altered, so the stored binding stays intact and queries are right again
      // once the fault is cleared.
      if (state->faults.query_changes_record) answered.compartment += 1;
    }
    return era(answered, candidate, request->request_id, request->renewal,
               request->proxy_endpoint, request->peer_endpoint, state->remaining_ms);
  };
  std::vector<FakeStep> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(AnswerStep{0, answer});
  return out;
}

// Replaces the whole set of faults and takes effect from the next answer, also for steps already
// handed out.
void FakeEndpointDriver::set_faults(const Faults& faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults = faults;
}

std::uint64_t FakeEndpointDriver::renewals() const {
  std::lock_guard lock(state_->mutex);
  return state_->renewals;
}

std::uint64_t FakeEndpointDriver::queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

}  // namespace quorvan::testing
