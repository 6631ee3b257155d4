// The UDP module's shared reads of a classify: the callout decisions, a tuple read and
// normalised from the classify's values, and the UDP checksum of an injected reply.

#include <algorithm>

#include "driver/native_codes.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

using filtering::CalloutDecision;
using filtering::ClassifyValues;
using filtering::Layer;
using namespace udp_detail;

namespace udp_detail {

CalloutDecision proceed() {
  return {};
}
CalloutDecision absorb() {
  CalloutDecision d;
  d.kind = CalloutDecision::Kind::block;
  d.absorb = true;
  return d;
}
CalloutDecision block() {
  CalloutDecision d;
  d.kind = CalloutDecision::Kind::block;
  return d;
}
CalloutDecision permit() {
  CalloutDecision d;
  d.kind = CalloutDecision::Kind::permit;
  return d;
}

std::uint32_t layer_family(Layer layer) {
  switch (layer) {
    case Layer::auth_connect_v4:
    case Layer::datagram_data_v4:
    case Layer::resource_release_v4:
      return 4;
    case Layer::auth_connect_v6:
    case Layer::datagram_data_v6:
    case Layer::resource_release_v6:
      return 6;
    default:
      return 0;
  }
}

bool mapped_v4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF;
}
bool zero(const Address& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}
Address unmap(const Address& a) {
  Address out{};
  std::copy(a.begin() + 12, a.end(), out.begin());
  return out;
}

std::optional<UdpTuple> read_tuple(const ClassifyValues& v, bool normalize) {
  const std::uint32_t family = layer_family(v.layer);
  if (family == 0 || v.protocol != kUdp || v.local_port == 0 || v.remote_port == 0) {
    return std::nullopt;
  }
  UdpTuple t;
  std::copy(v.local.begin(), v.local.end(), t.local.begin());
  std::copy(v.remote.begin(), v.remote.end(), t.remote.begin());
  t.local_port = v.local_port;
  t.remote_port = v.remote_port;
  t.compartment = v.compartment;
  t.interface_index = v.interface_index;
  t.subinterface_index = v.subinterface_index;
  t.direction = v.direction;
  t.family = family;
  if (family == 6 && !normalize && mapped_v4(t.remote)) return std::nullopt;
  if (normalize && !g2u_normalize(t, family)) return std::nullopt;
  return t;
}

std::size_t filter_index(std::uint32_t role, bool other_family) {
  return (other_family ? 2 : 0) + (role == G2U_ROLE_RELEASE ? 1 : 0);
}

}  // namespace udp_detail

bool g2u_normalize(UdpTuple& t, std::uint32_t family) {
  t.socket_family = family;
  t.socket_local = t.local;
  t.socket_remote = t.remote;
  if (family != 6) return true;
  if (mapped_v4(t.remote)) {
    if (!mapped_v4(t.local) && !zero(t.local)) return false;
    t.local = mapped_v4(t.local) ? unmap(t.local) : Address{};
    t.remote = unmap(t.remote);
    t.family = 4;
    return true;
  }
  return !mapped_v4(t.local);
}

std::uint16_t gu_udp_checksum(std::uint32_t family, const Address& source,
                              const Address& destination, ByteView datagram) {
  std::uint32_t sum = 0;
  const auto add = [&](const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
      sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (n % 2 != 0) sum += static_cast<std::uint32_t>(bytes[n - 1] << 8);
  };
  const std::size_t address = family == 6 ? 16 : 4;
  add(source.data(), address);
  add(destination.data(), address);
  const auto length = static_cast<std::uint16_t>(datagram.size());
  const std::uint8_t pseudo[4] = {0, 17, static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xFF)};
  add(pseudo, sizeof pseudo);
  add(datagram.data(), datagram.size());
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum & 0xFFFF);
  return checksum == 0 ? 0xFFFF : checksum;
}

}  // namespace quorvan::driver
