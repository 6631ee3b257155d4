#pragma once

// Addresses as the socket layer takes them. Only sources that already speak to sockets include
// this, so the wire types' own headers stay free of the socket library.

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "api_types/net_address.hpp"

namespace quorvan::api_types {

// `zone` is the IPv6 scope id; an IPv4 address has none.
inline boost::asio::ip::address to_asio_address(const IpAddress& ip,
                                                 boost::asio::ip::scope_id_type zone = 0) {
  namespace ip_ns = boost::asio::ip;
  if (ip.v6) {
    ip_ns::address_v6::bytes_type bytes;
    std::copy(ip.octets.begin(), ip.octets.end(), bytes.begin());
    return ip_ns::address_v6(bytes, zone);
  }
  ip_ns::address_v4::bytes_type bytes;
  std::copy_n(ip.octets.begin(), 4, bytes.begin());
  return ip_ns::address_v4(bytes);
}

inline IpAddress from_asio_address(const boost::asio::ip::address& address) {
  IpAddress ip;
  if (address.is_v6()) {
    ip.v6 = true;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.octets.begin());
  } else {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.octets.begin());
  }
  return ip;
}

}  // namespace quorvan::api_types
