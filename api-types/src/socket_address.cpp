#include "api_types/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quorvan::api_types {

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddress out;
  out.family = Family::ipv4;
  std::memcpy(out.bytes.data(), address.data(), address.size());
  out.port = port;
  return out;
}

SocketAddress SocketAddress::ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                                  std::uint32_t zone) {
  SocketAddress out;
  out.family = Family::ipv6;
  out.bytes = address;
  out.port = port;
  out.zone = zone;
  return out;
}

namespace {

void append_dotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

void append_ipv6(std::string& out, const std::array<std::uint8_t, 16>& b) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  }
  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    out += "::ffff:";
    append_dotted(out, b.data() + 12);
    return;
  }
  std::size_t best_at = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_at = 8;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_at + best_len) out.push_back(':');
    std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (g >> shift) & 0xf;
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[digit]);
    }
  }
}

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string socket_address_text(const SocketAddress& address) {
  std::string out;
  if (address.family == SocketAddress::Family::ipv4) {
    append_dotted(out, address.bytes.data());
  } else {
    out.push_back('[');
    append_ipv6(out, address.bytes);
    if (address.zone != 0) {
      out.push_back('%');
      out += std::to_string(address.zone);
    }
    out.push_back(']');
  }
  out.push_back(':');
  out += std::to_string(address.port);
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(*port);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
      auto zone = parse_decimal(host.substr(percent + 1), 0xffffffffu);
      if (!zone || *zone == 0) return std::nullopt;
      out.zone = *zone;
      host = host.substr(0, percent);
    }
    std::string literal(host);
    out.family = SocketAddress::Family::ipv6;
    if (inet_pton(AF_INET6, literal.c_str(), out.bytes.data()) != 1) return std::nullopt;
    return out;
  }
  std::string literal(host);
  out.family = SocketAddress::Family::ipv4;
  if (inet_pton(AF_INET, literal.c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace quorvan::api_types
