#pragma once

// A socket address as the wire records carry it: its text form, "1.2.3.4:443" for IPv4 and
// "[2001:db8::1]:443" for IPv6 (a non-zero zone number inside the brackets after "%").

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace quorvan::api_types {

struct SocketAddress {
  enum class Family : std::uint8_t { ipv4, ipv6 };

  Family family = Family::ipv4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint16_t port = 0;
  std::uint32_t zone = 0;  // IPv6 only

  static SocketAddress ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static SocketAddress ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                            std::uint32_t zone = 0);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// IPv6 in its recommended text form: lowercase, the longest run of two or more zero groups
// (the first of equal runs) shortened to "::", IPv4-mapped addresses with a dotted tail.
std::string socket_address_text(const SocketAddress& address);

// The text form back; none for anything else (a host name, a missing or out-of-range port).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct Codec<api_types::SocketAddress> {
  static std::string expected() { return "socket address"; }
  static ReadStatus accept(const std::string& text, api_types::SocketAddress& out) {
    auto parsed = api_types::parse_socket_address(text);
    if (!parsed) return invalid_value(Unexpected::of_string(text), expected());
    out = *parsed;
    return {};
  }
  static ReadStatus read(TextReader& r, api_types::SocketAddress& out) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked != '"') return r.peek_invalid_type(expected());
    r.eat_char();
    std::string_view text;
    QUORVAN_JSON_TRY(r.parse_str(text));
    return r.fixed(accept(std::string(text), out));
  }
  static ReadStatus read(const Value& v, api_types::SocketAddress& out) {
    const std::string* text = v.as_string();
    if (text == nullptr) return invalid_type(v.unexpected(), expected());
    return accept(*text, out);
  }
  static void write(Writer& w, const api_types::SocketAddress& v) {
    w.string(api_types::socket_address_text(v));
  }
};

}  // namespace quorvan::base::json
