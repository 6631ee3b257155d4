#include "admission_state.hpp"

#include <algorithm>
#include <limits>

#include "driver/native_codes.hpp"

namespace quorvan::driver::admission {
namespace {

using result::G2_CONFLICT;
using result::G2_NOT_VERIFIED;
using result::G2_OK;

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool protocol_ok(std::uint32_t protocol) {
  return protocol == kTcp || protocol == kUdp;
}

// The IPv4 address of an effective-family-4 endpoint's remote: the first 4 bytes of an IPv4
// address, the last 4 of a mapped one.
std::array<std::uint8_t, 4> remote_v4(const Endpoint& e) {
  const auto& r = e.tuple.remote;
  const std::size_t at = e.tuple.family == 6 ? 12 : 0;
  return {r[at], r[at + 1], r[at + 2], r[at + 3]};
}

std::size_t family_index(std::uint32_t family) {
  return family == 6 ? 1 : 0;
}

bool any_live_same(const State& state, const Endpoint& endpoint) {
  return std::any_of(state.receipts.begin(), state.receipts.end(), [&](const Receipt& r) {
    return r.live() && same_endpoint(r.key, endpoint);
  });
}

}  // namespace

bool binding_equal(const Binding& a, const Binding& b) {
  return a == b;
}

bool v4_mapped(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF;
}

std::uint32_t endpoint_family(const Endpoint& e) {
  const Tuple& t = e.tuple;
  if (t.family == 4) return 4;
  if (t.family != 6) return 0;
  if (!protocol_ok(e.protocol)) return 6;
  if (v4_mapped(t.remote)) return v4_mapped(t.local) || all_zero(t.local) ? 4 : 0;
  return v4_mapped(t.local) ? 0 : 6;
}

std::uint64_t lease_authorization(const Selection& row, const Endpoint& endpoint) {
  if (row.mode == kDirect) return row.authorization;
  const std::uint32_t f = endpoint_family(endpoint);
  if (row.mode == kRouted && (f == 4 || f == 6) && row.scope[family_index(f)] != 0) {
    return row.route_authorization[family_index(f)];
  }
  return 0;
}

std::uint64_t lease_until(const Selection& row, const Endpoint& endpoint) {
  if (row.mode == kDirect) return row.until;
  const std::uint32_t f = endpoint_family(endpoint);
  if (row.mode == kRouted && (f == 4 || f == 6) && row.scope[family_index(f)] != 0) {
    return row.route_until[family_index(f)];
  }
  return 0;
}

std::uint32_t authorize(Selection& row, const Binding& binding, std::uint32_t mode,
                        std::uint64_t previous, std::uint64_t now, std::uint64_t until,
                        std::uint64_t scope, std::uint32_t family) {
  if (!row.effective || !binding_equal(binding, row.binding) || binding.selection == 0 ||
      binding.floor == 0 || all_zero(binding.installation) || all_zero(binding.device) ||
      all_zero(binding.account) || all_zero(binding.application) ||
      all_zero(binding.descriptor)) {
    return G2_NOT_VERIFIED;
  }
  if (previous != row.authorization || previous == kTop) return G2_NOT_VERIFIED;
  if (mode != kRouted && mode != kDirect) return G2_NOT_VERIFIED;
  if (until <= now || until - now > kMostGrantMs) return G2_NOT_VERIFIED;
  if ((scope != 0) != (mode == kRouted)) return G2_NOT_VERIFIED;
  if (mode == kRouted) {
    if (family != 4 && family != 6) return G2_NOT_VERIFIED;
    const std::size_t i = family_index(family), other = 1 - i;
    if (row.scope[i] != 0 && row.scope[i] != scope) return G2_NOT_VERIFIED;
    if (row.scope[other] == scope) return G2_NOT_VERIFIED;
  } else if (family != 0) {
    return G2_NOT_VERIFIED;
  }

  row.mode = mode;
  row.authorization = previous + 1;
  if (mode == kDirect) {
    row.scope = {};
    row.route_until = {};
    row.route_authorization = {};
    row.until = until;
  } else {
    const std::size_t i = family_index(family);
    row.scope[i] = scope;
    row.route_until[i] = until;
    row.route_authorization[i] = row.authorization;
    row.until = std::max(row.route_until[0], row.route_until[1]);
  }
  return G2_OK;
}

void revoke(Selection& row) {
  row.mode = kNone;
  row.until = 0;
  row.scope = {};
  row.route_until = {};
  row.route_authorization = {};
  if (row.authorization != kTop) ++row.authorization;
}

void revoke_scope(Selection& row, std::uint64_t scope) {
  if (scope == 0) return;
  bool cleared = false;
  for (std::size_t i = 0; i < 2; ++i) {
    if (row.scope[i] != scope) continue;
    row.scope[i] = 0;
    row.route_until[i] = 0;
    row.route_authorization[i] = 0;
    cleared = true;
  }
  if (!cleared) return;
  if (row.authorization == kTop) {
    revoke(row);
    return;
  }
  ++row.authorization;
  row.until = std::max(row.route_until[0], row.route_until[1]);
  if (row.scope[0] == 0 && row.scope[1] == 0) row.mode = kNone;
}

std::uint32_t admit(State& state, std::size_t index, const Endpoint& endpoint, bool reauthorize,
                    bool routed, std::uint64_t now, std::uint64_t& receipt_sequence) {
  receipt_sequence = 0;
  if (index >= kRows) return G2_NOT_VERIFIED;
  const Selection& row = state.selections[index];
  if (endpoint.endpoint == 0 || endpoint.process == 0 || !protocol_ok(endpoint.protocol) ||
      (endpoint.tuple.family != 4 && endpoint.tuple.family != 6) ||
      endpoint.tuple.remote_port == 0 || !row.effective) {
    return G2_NOT_VERIFIED;
  }
  Receipt* free_slot = nullptr;
  Receipt* match = nullptr;
  for (Receipt& r : state.receipts) {
    if (r.sequence == 0) {
      if (free_slot == nullptr) free_slot = &r;
      continue;
    }
    if (r.closed) continue;
    if (same_flow_mapped(r.key, endpoint)) return G2_CONFLICT;
    if (same_endpoint(r.key, endpoint)) {
      match = &r;
      break;
    }
  }
  const std::uint64_t lease_end = lease_until(row, endpoint);
  const std::uint64_t lease = lease_authorization(row, endpoint);
  if (match == nullptr) {
    if (reauthorize || free_slot == nullptr || state.receipt_sequence == kTop ||
        now >= lease_end) {
      return G2_NOT_VERIFIED;
    }
    if (!(row.mode == kDirect || (row.mode == kRouted && routed))) return G2_NOT_VERIFIED;
    free_slot->key = endpoint;
    free_slot->selection = row.binding.selection;
    free_slot->authorization = lease;
    free_slot->mode = row.mode;
    free_slot->sequence = ++state.receipt_sequence;
    free_slot->established = kMinted;
    free_slot->closed = false;
    receipt_sequence = free_slot->sequence;
    return G2_OK;
  }
  if (!reauthorize) return G2_CONFLICT;
  if (match->key.flow != 0 && endpoint.flow != 0 && match->key.flow != endpoint.flow) {
    return G2_CONFLICT;
  }
  const bool same_selection = row.binding.selection == match->selection;
  if (match->mode == kDirect &&
      (match->established == kAssociated ||
       (same_selection && row.mode == kDirect && lease == match->authorization &&
        now < lease_end))) {
    receipt_sequence = match->sequence;
    return G2_OK;
  }
  if (same_selection && row.mode == kRouted && now < lease_end && routed) {
    receipt_sequence = match->sequence;
    return G2_OK;
  }
  return G2_NOT_VERIFIED;
}

std::uint32_t admit_unbound(const State& state, std::size_t index, const Endpoint& endpoint,
                            bool reauthorize, bool routed, std::uint64_t now) {
  if (index >= kRows) return G2_NOT_VERIFIED;
  const Selection& row = state.selections[index];
  if (reauthorize || endpoint.endpoint == 0 || endpoint.process != 0 ||
      !protocol_ok(endpoint.protocol) ||
      (endpoint.tuple.family != 4 && endpoint.tuple.family != 6) ||
      endpoint.tuple.remote_port == 0 || !row.effective || now >= lease_until(row, endpoint)) {
    return G2_NOT_VERIFIED;
  }
  return row.mode == kDirect || (row.mode == kRouted && routed) ? G2_OK : G2_NOT_VERIFIED;
}

bool local_exempt(const State& state, std::size_t index, const Endpoint& endpoint,
                  bool redirected, std::uint64_t now) {
  if (index >= kRows) return false;
  const Selection& row = state.selections[index];
  return !redirected && endpoint.endpoint != 0 && protocol_ok(endpoint.protocol) &&
         endpoint.tuple.remote_port != 0 && local_destination(endpoint) && row.effective &&
         row.mode == kRouted && now < row.until && !any_live_same(state, endpoint);
}

bool native_ipv6_direct(const State& state, std::size_t index, const Endpoint& endpoint,
                        bool redirected) {
  if (index >= kRows) return false;
  const Selection& row = state.selections[index];
  if (endpoint.tuple.family != 6 || redirected || endpoint.endpoint == 0 ||
      endpoint.tuple.remote_port == 0 || !protocol_ok(endpoint.protocol) ||
      v4_mapped(endpoint.tuple.local) || v4_mapped(endpoint.tuple.remote) || !row.effective ||
      row.mode != kRouted || row.scope[0] == 0 || row.scope[1] != 0) {
    return false;
  }
  return std::none_of(state.receipts.begin(), state.receipts.end(), [&](const Receipt& r) {
    if (!r.live()) return false;
    return endpoint.protocol == kTcp ? r.key.endpoint == endpoint.endpoint
                                     : same_endpoint(r.key, endpoint);
  });
}

bool reauthorized_unreceipted(const State& state, const Endpoint& endpoint, bool enable) {
  if (!enable || endpoint.endpoint == 0) return false;
  return std::none_of(state.receipts.begin(), state.receipts.end(), [&](const Receipt& r) {
    return r.live() && (same_endpoint(r.key, endpoint) || same_flow_mapped(r.key, endpoint));
  });
}

namespace {

template <class Selected>
void close_where(State& state, Selected selected) {
  for (Receipt& r : state.receipts) {
    if (r.sequence == 0 || !selected(r)) continue;
    if (r.established == kMinted) {
      r = Receipt{};
      continue;
    }
    r.closed = true;
    if (r.established == kAssociated) r.established = kClosedAssociated;
  }
}

}  // namespace

void close_endpoint(State& state, std::uint64_t endpoint, std::uint64_t process) {
  if (endpoint == 0) return;
  close_where(state, [&](const Receipt& r) {
    return r.key.endpoint == endpoint && (process == 0 || r.key.process == process);
  });
}

void close_process(State& state, std::uint64_t process) {
  if (process == 0) return;
  close_where(state, [&](const Receipt& r) { return r.key.process == process; });
}

bool v4_local(const Address& a) {
  if (!std::all_of(a.begin() + 4, a.end(), [](std::uint8_t b) { return b == 0; })) return false;
  const std::uint8_t b0 = a[0], b1 = a[1], b2 = a[2], b3 = a[3];
  return b0 == 10 || b0 == 127 || (b0 == 100 && (b1 & 0xC0) == 64) ||
         (b0 == 169 && b1 == 254) || (b0 == 172 && (b1 & 0xF0) == 16) ||
         (b0 == 192 && b1 == 168) || (b0 == 224 && b1 == 0 && b2 == 0) ||
         (b0 == 239 && b1 == 255) || (b0 == 255 && b1 == 255 && b2 == 255 && b3 == 255);
}

bool local_destination(const Endpoint& e) {
  const Tuple& t = e.tuple;
  if (t.family == 4) return v4_local(t.remote);
  if (t.family != 6) return false;
  if (v4_mapped(t.remote)) {
    if (!v4_mapped(t.local) && !all_zero(t.local)) return false;
    Address v4{};
    std::copy(t.remote.begin() + 12, t.remote.end(), v4.begin());
    return v4_local(v4);
  }
  if (v4_mapped(t.local)) return false;
  const auto& r = t.remote;
  const bool loopback =
      std::all_of(r.begin(), r.end() - 1, [](std::uint8_t b) { return b == 0; }) && r[15] == 1;
  const bool link_local = r[0] == 0xFE && (r[1] & 0xC0) == 0x80;
  const bool unique_local = (r[0] & 0xFE) == 0xFC;
  const std::uint8_t multicast_scope = r[1] & 0x0F;
  const bool near_multicast = r[0] == 0xFF && multicast_scope >= 1 && multicast_scope <= 5;
  return loopback || link_local || unique_local || near_multicast;
}

bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  return a.endpoint == b.endpoint && a.process == b.process && a.protocol == b.protocol &&
         a.tuple.family == b.tuple.family && a.tuple.compartment == b.tuple.compartment &&
         a.tuple.local_port == b.tuple.local_port &&
         a.tuple.remote_port == b.tuple.remote_port && a.tuple.local == b.tuple.local &&
         a.tuple.remote == b.tuple.remote;
}

bool same_flow_mapped(const Endpoint& a, const Endpoint& b) {
  return a.endpoint == b.endpoint && a.process == b.process && a.protocol == b.protocol &&
         a.tuple.family != b.tuple.family && a.tuple.local_port == b.tuple.local_port &&
         a.tuple.remote_port == b.tuple.remote_port &&
         a.tuple.compartment == b.tuple.compartment && endpoint_family(a) == 4 &&
         endpoint_family(b) == 4 && remote_v4(a) == remote_v4(b);
}

}  // namespace quorvan::driver::admission
