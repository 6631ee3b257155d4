#include "api_types/game_catalog.hpp"

#include <algorithm>

namespace quorvan::api_types {

std::array<std::uint8_t, 28> DestinationSocket::key() const {
  std::array<std::uint8_t, 28> out{};
  out[0] = socket.ip.v6 ? 6 : 4;
  std::copy(socket.ip.octets.begin(), socket.ip.octets.end(), out.begin() + 1);
  out[17] = static_cast<std::uint8_t>(socket.port >> 8);
  out[18] = static_cast<std::uint8_t>(socket.port);
  for (int i = 0; i < 4; ++i) {
    out[19 + i] = static_cast<std::uint8_t>(flow_label >> (24 - 8 * i));
    out[23 + i] = static_cast<std::uint8_t>(socket.zone >> (24 - 8 * i));
  }
  return out;
}

}  // namespace quorvan::api_types

namespace quorvan::base::json {

using api_types::Destinations;
using api_types::DestinationSocket;

ReadStatus Codec<DestinationSocket>::read(const TapeValue& v, DestinationSocket& out) {
  std::string_view text;
  if (!v.as_string(text)) return invalid_type(v.unexpected(), expected());
  auto parsed = api_types::parse_socket_address(text);
  if (!parsed) return invalid_value(Unexpected::of_string(text), expected());
  out = DestinationSocket{*parsed};
  return {};
}

ReadStatus Codec<DestinationSocket>::read(TextReader& r, DestinationSocket& out) {
  std::string text;
  QUORVAN_JSON_TRY(Codec<std::string>::read(r, text));
  auto parsed = api_types::parse_socket_address(text);
  if (!parsed) return r.fixed(invalid_value(Unexpected::of_string(text), expected()));
  out = DestinationSocket{*parsed};
  return {};
}

void Codec<DestinationSocket>::write(Writer& w, const DestinationSocket& v) {
  w.string(api_types::to_string(v.socket));
}

ReadStatus Codec<Destinations>::read(const TapeValue& v, Destinations& out) {
  constexpr const auto& kKinds = api_types::kDestinationKinds;
  static constexpr std::array<std::string_view, 2> kExactMembers = {"kind", "sockets"};
  if (!v.is_object()) return invalid_type(v.unexpected(), expected());
  std::optional<TapeValue> kind;
  for (auto member = v.children(); !member.done(); member.advance()) {
    if (member.key() != "kind") continue;
    if (kind) return duplicate_field("kind");
    kind = member.value();
  }
  if (!kind) return missing_field("kind");
  std::string_view tag;
  if (!kind->as_string(tag)) return invalid_type(kind->unexpected(), "variant identifier");
  auto at = std::find(kKinds.begin(), kKinds.end(), tag);
  if (at == kKinds.end()) return unknown_variant(tag, kKinds.data(), kKinds.size());
  switch (at - kKinds.begin()) {
    case 0:
      out.value = Destinations::DynamicPublicIpv4{};
      return {};
    case 1:
      out.value = Destinations::DynamicPublicIpv6{};
      return {};
    case 2:
      out.value = Destinations::DynamicPublicIp{};
      return {};
    default:
      break;
  }
  std::optional<TapeValue> sockets;
  for (auto member = v.children(); !member.done(); member.advance()) {
    if (member.key() == "kind") continue;
    if (member.key() != "sockets") {
      return unknown_field(member.key(), kExactMembers.data(), kExactMembers.size());
    }
    if (sockets) return duplicate_field("sockets");
    sockets = member.value();
  }
  if (!sockets) return missing_field("sockets");
  Destinations::Exact exact;
  QUORVAN_JSON_TRY(Codec<std::vector<DestinationSocket>>::read(*sockets, exact.sockets));
  out.value = std::move(exact);
  return {};
}

ReadStatus Codec<Destinations>::read(TextReader& r, Destinations& out) {
  Tape buffered;
  QUORVAN_JSON_TRY(read_tape(r, buffered));
  return r.fixed(read(buffered.root(), out));
}

void Codec<Destinations>::write(Writer& w, const Destinations& v) {
  api_types::write_destinations_object(w, v, [](Writer& out, const auto& sockets) {
    Codec<std::vector<DestinationSocket>>::write(out, sockets);
  });
}

}  // namespace quorvan::base::json
