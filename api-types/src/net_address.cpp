#include "api_types/net_address.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace quorvan::api_types {
namespace {

// inet_pton reads a C string, so a text holding NUL would be cut short there and a literal
// followed by anything after the NUL would pass.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  if (text.empty() || has_nul(text)) return std::nullopt;
  std::string copy(text);
  std::array<std::uint8_t, 4> out{};
  if (inet_pton(AF_INET, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  if (text.empty() || has_nul(text)) return std::nullopt;
  std::string copy(text);
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// Decimal digits only, 0 to 65535; leading zeros are allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  IpAddress ip;
  if (auto v4 = parse_v4(text)) {
    std::copy(v4->begin(), v4->end(), ip.octets.begin());
    return ip;
  }
  if (auto v6 = parse_v6(text)) {
    ip.v6 = true;
    ip.octets = *v6;
    return ip;
  }
  return std::nullopt;
}

namespace {

std::optional<std::uint32_t> parse_zone(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddress out;
  std::copy(address.begin(), address.end(), out.ip.octets.begin());
  out.port = port;
  return out;
}

SocketAddress SocketAddress::ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                                  std::uint32_t zone) {
  SocketAddress out;
  out.ip.v6 = true;
  out.ip.octets = address;
  out.port = port;
  out.zone = zone;
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
      // A zone is a non-zero decimal number; names are not accepted.
      auto zone = parse_zone(host.substr(percent + 1));
      if (!zone) return std::nullopt;
      out.zone = *zone;
      host = host.substr(0, percent);
    }
    auto v6 = parse_v6(host);
    auto port = parse_port(text.substr(close + 2));
    if (!v6 || !port) return std::nullopt;
    out.ip.v6 = true;
    out.ip.octets = *v6;
    out.port = *port;
    return out;
  }
  auto v4 = parse_ipv4_socket_address(text);
  if (!v4) return std::nullopt;
  std::copy(v4->octets.begin(), v4->octets.end(), out.ip.octets.begin());
  out.port = v4->port;
  return out;
}

std::optional<SocketAddress> parse_socket_address_member(std::string_view text) {
  auto parsed = parse_socket_address(text);
  if (!parsed || parsed->zone != 0) return std::nullopt;
  return parsed;
}

std::optional<Ipv4SocketAddress> parse_ipv4_socket_address(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return Ipv4SocketAddress{*v4, *port};
}

std::string to_string(const IpAddress& ip) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.octets.data(), buffer, sizeof buffer);
  return buffer;
}

std::string to_string(const SocketAddress& address) {
  std::string host = to_string(address.ip);
  if (address.ip.v6) {
    if (address.zone != 0) host += "%" + std::to_string(address.zone);
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(address.port);
}

std::string to_string(const Ipv4SocketAddress& address) {
  IpAddress ip;
  std::copy(address.octets.begin(), address.octets.end(), ip.octets.begin());
  return to_string(ip) + ":" + std::to_string(address.port);
}

}  // namespace quorvan::api_types
