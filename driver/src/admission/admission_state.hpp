#pragma once

// The admission coordinator's decision core: 64 selection rows with the authority each holds (a
// route per address family or a Direct lease) and 4096 receipts of admitted connections. Every
// operation is a plain function over the state: no lock, no allocation, no wait, so the
// coordinator can call it under its spin lock from the classify callout. `now` is the caller's
// interrupt-time clock in whole milliseconds.

#include <array>
#include <cstdint>

#include "driver/native_records.hpp"

namespace quorvan::driver::admission {

inline constexpr std::size_t kRows = 64;
inline constexpr std::size_t kReceipts = 4096;
inline constexpr std::uint64_t kMostGrantMs = 30000;

enum Mode : std::uint32_t { kNone = 0, kRouted = 1, kDirect = 2 };

// Receipt establishment states.
enum Established : std::uint32_t { kMinted = 0, kAssociating = 1, kAssociated = 2, kClosedAssociated = 3 };

inline constexpr std::uint32_t kTcp = 6;
inline constexpr std::uint32_t kUdp = 17;

struct Binding {
  Id16 installation{};
  Bytes32 device{};
  Id16 account{};
  Bytes32 application{};
  Bytes32 descriptor{};
  std::uint64_t selection = 0;
  std::uint64_t floor = 0;
  std::uint64_t catalogue = 0;
  bool operator==(const Binding&) const = default;
};

struct Selection {
  Binding binding;
  std::uint64_t authorization = 0;
  std::uint64_t until = 0;
  std::array<std::uint64_t, 2> scope{};  // index 0 IPv4, 1 IPv6
  std::array<std::uint64_t, 2> route_until{};
  std::array<std::uint64_t, 2> route_authorization{};
  std::uint32_t mode = kNone;
  bool effective = false;
};

struct Tuple {
  Address local{};
  Address remote{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t family = 0;
  std::uint32_t compartment = 0;
};

struct Endpoint {
  Tuple tuple;
  std::uint64_t endpoint = 0;
  std::uint64_t process = 0;
  std::uint64_t flow = 0;
  std::uint32_t protocol = 0;
};

struct Receipt {
  Endpoint key;
  std::uint64_t selection = 0;
  std::uint64_t authorization = 0;
  std::uint64_t sequence = 0;  // 0 free; also the flow context value
  std::uint32_t mode = kNone;
  std::uint32_t established = kMinted;
  bool closed = false;
  bool live() const { return sequence != 0 && !closed; }
};

struct State {
  std::array<Selection, kRows> selections{};
  std::array<Receipt, kReceipts> receipts{};
  std::uint64_t receipt_sequence = 0;
};

bool binding_equal(const Binding& a, const Binding& b);
// 4, 6, or 0 for a mixed or invalid endpoint.
std::uint32_t endpoint_family(const Endpoint& endpoint);
std::uint64_t lease_authorization(const Selection& row, const Endpoint& endpoint);
std::uint64_t lease_until(const Selection& row, const Endpoint& endpoint);

std::uint32_t authorize(Selection& row, const Binding& binding, std::uint32_t mode,
                        std::uint64_t previous, std::uint64_t now, std::uint64_t until,
                        std::uint64_t scope, std::uint32_t family);
void revoke(Selection& row);
void revoke_scope(Selection& row, std::uint64_t scope);

std::uint32_t admit(State& state, std::size_t row, const Endpoint& endpoint, bool reauthorize,
                    bool routed, std::uint64_t now, std::uint64_t& receipt_sequence);
std::uint32_t admit_unbound(const State& state, std::size_t row, const Endpoint& endpoint,
                            bool reauthorize, bool routed, std::uint64_t now);
bool local_exempt(const State& state, std::size_t row, const Endpoint& endpoint, bool redirected,
                  std::uint64_t now);
bool native_ipv6_direct(const State& state, std::size_t row, const Endpoint& endpoint,
                        bool redirected);
bool reauthorized_unreceipted(const State& state, const Endpoint& endpoint, bool enable);
void close_endpoint(State& state, std::uint64_t endpoint, std::uint64_t process);
void close_process(State& state, std::uint64_t process);

bool local_destination(const Endpoint& endpoint);
bool same_endpoint(const Endpoint& a, const Endpoint& b);
bool same_flow_mapped(const Endpoint& a, const Endpoint& b);
bool v4_local(const Address& address);
bool v4_mapped(const Address& address);

}  // namespace quorvan::driver::admission
