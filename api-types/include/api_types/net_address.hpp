#pragma once

// Address values that travel as JSON strings: an IP address ("192.0.2.1", "2001:db8::1"), a
// socket address ("192.0.2.1:443", "[2001:db8::1]:443") and a socket address restricted to IPv4.
// Host names are never accepted; the readers refuse any text that is not an address literal.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace quorvan::api_types {

enum class AddressFamily : std::uint8_t { ipv4, ipv6 };

// The one IP address type of the code base, on the wire and off it.
struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> octets{};

  static IpAddress ipv4(const std::array<std::uint8_t, 4>& address) {
    IpAddress ip;
    for (std::size_t i = 0; i < address.size(); ++i) ip.octets[i] = address[i];
    return ip;
  }
  static IpAddress ipv6(const std::array<std::uint8_t, 16>& address) {
    return IpAddress{true, address};
  }
  AddressFamily family() const { return v6 ? AddressFamily::ipv6 : AddressFamily::ipv4; }
  std::array<std::uint8_t, 4> ipv4_octets() const {
    return {octets[0], octets[1], octets[2], octets[3]};
  }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The one socket address type: an address, a port in host byte order, and an IPv6 scope zone.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t zone = 0;  // IPv6 scope zone; 0 for none

  static SocketAddress ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static SocketAddress ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                            std::uint32_t zone = 0);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct Ipv4SocketAddress {
  std::array<std::uint8_t, 4> octets{};
  std::uint16_t port = 0;

  friend bool operator==(const Ipv4SocketAddress&, const Ipv4SocketAddress&) = default;
};

// Dotted IPv4 or IPv6 text form (no brackets, no zone).
std::optional<IpAddress> parse_ip_address(std::string_view text);
// Dotted IPv4 with ":port", or bracketed IPv6 (a non-zero zone number after "%" allowed)
// with ":port".
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// A socket address member as read: a dotted IPv4 or a bracketed IPv6 address and a port, without
// the zone that the written form may carry.
std::optional<SocketAddress> parse_socket_address_member(std::string_view text);
// Dotted IPv4 with ":port" only.
std::optional<Ipv4SocketAddress> parse_ipv4_socket_address(std::string_view text);

std::string to_string(const IpAddress& ip);
// IPv6 in brackets (with "%zone" when it has one), then ":" and the port.
std::string to_string(const SocketAddress& address);
std::string to_string(const Ipv4SocketAddress& address);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

namespace detail {

// A value written as a JSON string and parsed by `Parse`; a string that does not parse is an
// "invalid value" naming the expected kind, any other JSON value an "invalid type".
template <class T, auto Parse, const char* Expected>
struct ParsedStringCodec : StringFormCodec<ParsedStringCodec<T, Parse, Expected>, T> {
  static std::string expected() { return Expected; }
  static ReadStatus accept(std::string_view text, T& out) {
    auto parsed = Parse(text);
    if (!parsed) return invalid_value(Unexpected::of_string(text), expected());
    out = *parsed;
    return {};
  }
  static void write(Writer& w, const T& v) { w.string(api_types::to_string(v)); }
};

inline constexpr char kIpAddressExpected[] = "IP address";
inline constexpr char kSocketAddressExpected[] = "socket address";
inline constexpr char kIpv4SocketAddressExpected[] = "IPv4 socket address";

}  // namespace detail

template <>
struct Codec<api_types::IpAddress>
    : detail::ParsedStringCodec<api_types::IpAddress, &api_types::parse_ip_address,
                                detail::kIpAddressExpected> {};
template <>
struct Codec<api_types::SocketAddress>
    : detail::ParsedStringCodec<api_types::SocketAddress, &api_types::parse_socket_address_member,
                                detail::kSocketAddressExpected> {};
template <>
struct Codec<api_types::Ipv4SocketAddress>
    : detail::ParsedStringCodec<api_types::Ipv4SocketAddress, &api_types::parse_ipv4_socket_address,
                                detail::kIpv4SocketAddressExpected> {};

}  // namespace quorvan::base::json
