#include "driver/endpoint_records.hpp"

#include <algorithm>
#include <string>

#include "platform/security/crypto.hpp"
#include "driver/record_layout.hpp"

namespace quorvan::driver {
namespace {

using layout::constant;
using layout::field;
using layout::In;
using layout::record;
using layout::reserved;

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

base::Failure<base::Error> refuse(std::string_view tag, std::string_view what) {
  return base::fail(std::string(tag) + " " + std::string(what));
}

constexpr auto kEpb1 = record<Epb1>(
    "EPB1", 1, kEpb1Bytes, constant<std::uint8_t>(8, 1), field(9, &Epb1::authority),
    field(10, &Epb1::family), constant<std::uint8_t>(11, 6), reserved(12, 4),
    field(16, &Epb1::driver), field(32, &Epb1::service), field(48, &Epb1::app),
    field(80, &Epb1::descriptor), field(112, &Epb1::account), field(128, &Epb1::account_session),
    field(144, &Epb1::scope), field(152, &Epb1::policy), field(160, &Epb1::policy_value_2),
    field(168, &Epb1::listener), field(176, &Epb1::policy_value_4),
    field(184, &Epb1::policy_value_5), field(192, &Epb1::flow), field(200, &Epb1::receipt),
    field(208, &Epb1::unused), field(216, &Epb1::source_address),
    field(232, &Epb1::destination_address), field(248, &Epb1::source_port),
    field(250, &Epb1::destination_port), field(252, &Epb1::compartment), reserved(256, 8),
    field(264, &Epb1::redemption_value_a), field(280, &Epb1::redemption_value_b),
    field(296, &Epb1::redemption_value_c), field(312, &Epb1::candidate_digest),
    field(344, &Epb1::target_key), field(360, &Epb1::target_address),
    field(376, &Epb1::lease_until), field(384, &Epb1::candidate_nonce),
    field(400, &Epb1::target_binding), field(432, &Epb1::session_value), reserved(440, 8));

constexpr auto kEpc1 = record<Epc1>(
    "EPC1", 1, kEpc1Bytes, field(8, &Epc1::family), constant<std::uint8_t>(9, 6), reserved(10, 6),
    field(16, &Epc1::driver), field(32, &Epc1::service), field(48, &Epc1::policy_window_digest),
    field(80, &Epc1::scope), field(88, &Epc1::policy), field(96, &Epc1::listener),
    field(104, &Epc1::flow), field(112, &Epc1::receipt), field(120, &Epc1::listener_endpoint),
    field(128, &Epc1::nonce), field(144, &Epc1::destination_address),
    field(160, &Epc1::destination_port), field(162, &Epc1::listener_port),
    field(164, &Epc1::compartment), field(168, &Epc1::expiry), field(176, &Epc1::listener_address),
    field(192, &Epc1::local_address), field(208, &Epc1::local_port), reserved(210, 46));

bool family_ok(std::uint32_t family) {
  return family == 4 || family == 6;
}

bool zero_from(const Address& a, std::size_t from) {
  return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(),
                     [](auto b) { return b == 0; });
}

// Loopback listener: 127.x.y.z for IPv4, exactly ::1 for IPv6.
bool is_listener_address(std::uint32_t family, const Address& a) {
  return is_loopback_address(family, a);
}

bool is_local_address(std::uint32_t family, const Address& a) {
  if (family == 4) return all_zero(a) || (a[0] == 127 && zero_from(a, 4));
  return all_zero(a) || is_loopback_address(6, a);
}

// Whether `address` is the one a record names by family (4 or 6), 16-byte address and port; the
// records have no room for an IPv6 scope, so an address with a zone is none of them.
bool carries(const api_types::SocketAddress& address, std::uint32_t family, const Address& octets,
             std::uint16_t port) {
  return address.zone == 0 && family == (address.ip.v6 ? 6u : 4u) && address.ip.octets == octets &&
         address.port == port;
}

}  // namespace

bool is_source_address(std::uint32_t family, const Address& a) {
  if (family == 4) return zero_from(a, 4) && a[0] >= 1 && a[0] <= 223;
  if (family != 6) return false;
  if (all_zero(a)) return false;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local
  if (a[0] == 0xFF) return false;                           // multicast
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                      a[10] == 0xFF && a[11] == 0xFF;
  return !mapped;
}

Bytes encode(const Epb1& r) {
  return kEpb1.encode(r);
}

base::Result<Epb1> validate_epb(ByteView bytes) {
  In in(bytes);
  if (in.size() != kEpb1Bytes || !kEpb1.header_is(in)) return refuse("EPB1", "header");
  if (!kEpb1.constants_hold(in)) return refuse("EPB1", "kind");
  const Epb1 r = kEpb1.read(in);
  if (r.authority != 1 && r.authority != 2) return refuse("EPB1", "authority");
  if (!family_ok(r.family)) return refuse("EPB1", "family");
  if (!kEpb1.reserved_clear(in)) return refuse("EPB1", "reserved");
  if (r.source_port == 0 || r.destination_port == 0) return refuse("EPB1", "port");
  for (std::uint64_t word : {r.scope, r.policy, r.policy_value_2, r.listener, r.policy_value_4,
                             r.policy_value_5, r.flow, r.receipt, r.lease_until, r.session_value}) {
    if (word == 0) return refuse("EPB1", "value");
  }
  if (all_zero(r.driver) || all_zero(r.service) || all_zero(r.app) || all_zero(r.descriptor) ||
      all_zero(r.account) || all_zero(r.account_session) || all_zero(r.redemption_value_a) ||
      all_zero(r.redemption_value_b) || all_zero(r.redemption_value_c) ||
      all_zero(r.candidate_digest) || all_zero(r.target_key) || all_zero(r.candidate_nonce) ||
      all_zero(r.target_binding)) {
    return refuse("EPB1", "identity");
  }
  if (!is_source_address(r.family, r.source_address) ||
      !is_source_address(r.family, r.target_address)) {
    return refuse("EPB1", "source");
  }
  if (!is_public_address(r.family, r.destination_address)) return refuse("EPB1", "destination");
  return r;
}

Bytes32 epb_record_digest(const Epb1& record) {
  return platform::sha256(encode(record));
}

Bytes encode(const Epc1& r) {
  return kEpc1.encode(r);
}

base::Result<Epc1> validate_candidate(ByteView bytes) {
  In in(bytes);
  if (in.size() != kEpc1Bytes || !kEpc1.header_is(in)) return refuse("EPC1", "header");
  const Epc1 r = kEpc1.read(in);
  if (!family_ok(r.family) || !kEpc1.constants_hold(in)) return refuse("EPC1", "family");
  if (!kEpc1.reserved_clear(in)) return refuse("EPC1", "reserved");
  for (std::uint64_t word :
       {r.scope, r.policy, r.listener, r.flow, r.receipt, r.listener_endpoint, r.expiry}) {
    if (word == 0) return refuse("EPC1", "value");
  }
  if (all_zero(r.driver) || all_zero(r.service) || all_zero(r.policy_window_digest) ||
      all_zero(r.nonce)) {
    return refuse("EPC1", "identity");
  }
  if (r.destination_port == 0 || r.listener_port == 0) return refuse("EPC1", "port");
  if (!is_public_address(r.family, r.destination_address)) return refuse("EPC1", "destination");
  if (!is_listener_address(r.family, r.listener_address)) return refuse("EPC1", "listener");
  if (!is_local_address(r.family, r.local_address)) return refuse("EPC1", "local");
  return r;
}

Bytes32 candidate_digest(const Epc1& record) {
  return platform::sha256(encode(record));
}

base::Result<Epw1> derive_policy_window(const Epb1& b, const Epc1& c,
                                        const api_types::SocketAddress& ingress) {
  if (!carries(ingress, c.family, ingress.ip.octets, ingress.port) || ingress.port == 0 ||
      !is_public_address(c.family, ingress.ip.octets)) {
    return refuse("EPW1", "ingress");
  }
  Epw1 w;
  w.driver = b.driver;
  w.service = b.service;
  w.app = b.app;
  w.descriptor = b.descriptor;
  w.account = b.account;
  w.account_session = b.account_session;
  w.scope = b.scope;
  w.policy = b.policy;
  w.policy_value_2 = b.policy_value_2;
  w.listener = b.listener;
  w.policy_value_4 = b.policy_value_4;
  w.policy_value_5 = b.policy_value_5;
  w.session_value = b.session_value;
  w.target_key = b.target_key;
  w.target_address = b.target_address;
  w.target_binding = b.target_binding;
  w.listener_nonce = b.redemption_value_c;
  w.listener_endpoint = c.listener_endpoint;
  w.listening_local = c.listener_address;
  w.listening_local_port = c.listener_port;
  w.listening_family = c.family;
  w.listening_compartment = c.compartment;
  w.ingress_address = ingress.ip.octets;
  w.ingress_port = ingress.port;
  return w;
}

Bytes32 policy_window_digest(const Epw1& window) {
  return platform::sha256(encode(window));
}

base::Result<AcceptedRedemption> accept_redemption(ByteView reply, const Epc1& candidate,
                                                   const RedemptionExpectations& x,
                                                   const std::optional<Epw1>& policy,
                                                   std::span<const NativeTarget> targets) {
  if (x.proxy_endpoint == 0 || x.peer_endpoint == 0 || x.proxy_endpoint == x.peer_endpoint ||
      x.request_id == 0 || x.renewal == 0) {
    return refuse("ERA1", "expectations");
  }
  auto era = decode_era1(reply);
  if (!era || reply.size() != kEra1Bytes) return refuse("ERA1", "header");
  if (era->request_id != x.request_id || era->renewal != x.renewal ||
      era->proxy_endpoint != x.proxy_endpoint || era->peer_endpoint != x.peer_endpoint ||
      era->receipt != candidate.receipt) {
    return refuse("ERA1", "echo");
  }
  if (era->remaining_ms < 1 || era->remaining_ms > 10000) return refuse("ERA1", "remaining_ms");
  auto binding = validate_epb(era->endpoint);
  if (!binding) return refuse("ERA1", "endpoint");
  const Epb1& b = *binding;
  // The window the binding implies, with the policy's default target in its target slot: a
  // binding that names another of the scope's targets still belongs to the same policy.
  auto derived = derive_policy_window(b, candidate, x.ingress);
  if (!derived) return refuse("ERA1", "policy window");
  bool window_holds = false;
  if (policy) {
    Epw1 as_default = *derived;
    as_default.target_key = policy->target_key;
    as_default.target_address = policy->target_address;
    as_default.target_binding = policy->target_binding;
    const bool default_target = b.target_key == policy->target_key &&
                                b.target_address == policy->target_address &&
                                b.target_binding == policy->target_binding;
    // A scope target carries its own ingress, which the derived window took from the expected
    // ingress: it stands in for the policy's own once the target is proven to be that ingress.
    const auto named = std::find_if(targets.begin(), targets.end(), [&](const auto& t) {
      return t.key == b.target_key && t.address == b.target_address &&
             t.binding == b.target_binding;
    });
    const bool scope_target = named != targets.end() &&
                              carries(x.ingress, named->family, named->ingress_address,
                                      named->ingress_port);
    if (scope_target && !default_target) {
      as_default.ingress_address = policy->ingress_address;
      as_default.ingress_port = policy->ingress_port;
    }
    window_holds = encode(as_default) == encode(*policy) && (default_target || scope_target);
  } else {
    // Only the default target can be proven from the digest alone.
    window_holds = policy_window_digest(*derived) == candidate.policy_window_digest;
  }
  const bool agrees =
      b.authority == 2 && b.driver == candidate.driver && b.service == candidate.service &&
      b.scope == candidate.scope && b.policy == candidate.policy &&
      b.listener == candidate.listener && b.flow == candidate.flow &&
      b.receipt == candidate.receipt && b.destination_address == candidate.destination_address &&
      b.destination_port == candidate.destination_port && b.compartment == candidate.compartment &&
      b.family == candidate.family && b.candidate_digest == candidate_digest(candidate) &&
      b.candidate_nonce == candidate.nonce && b.redemption_value_a == x.redemption_value_a &&
      b.redemption_value_b == x.redemption_value_b &&
      b.redemption_value_c == x.redemption_value_c && window_holds;
  if (!agrees) return refuse("ERA1", "binding");
  if (!carries(x.listener, candidate.family, candidate.listener_address, candidate.listener_port) ||
      !carries(x.source, b.family, b.source_address, b.source_port)) {
    return refuse("ERA1", "sockets");
  }
  for (std::uint64_t endpoint : {era->proxy_endpoint, era->peer_endpoint}) {
    if (endpoint == candidate.flow || endpoint == candidate.listener_endpoint) {
      return refuse("ERA1", "endpoints");
    }
  }
  return AcceptedRedemption{b, era->renewal, std::chrono::milliseconds(era->remaining_ms)};
}

std::optional<std::chrono::nanoseconds> lease_remaining(std::chrono::nanoseconds lease,
                                                        std::chrono::nanoseconds elapsed) {
  using namespace std::chrono_literals;
  if (elapsed > 5s) return std::nullopt;
  if (lease - elapsed <= 100ms) return std::nullopt;
  return lease - elapsed - 100ms;
}

}  // namespace quorvan::driver
