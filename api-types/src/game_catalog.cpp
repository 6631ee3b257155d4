/*
 * Converts catalogue destinations between JSON and their typed form, and gives a socket a fixed
 * byte key. Destinations are a tagged variant: the tag is resolved to a position, which then
 * decides whether sockets are read. Input normally goes through a buffered tape, but an object
 * under the install rules is read directly from the text. These routes meet in read_sockets, where
 * the install rules additionally refuse a zone.
 */
#include "api_types/backend/game_catalog.hpp"

#include <algorithm>

namespace quorvan::api_types {

// Byte 0 is the family, 1 to 16 hold the address, 17 and 18 the port, 19 to 22 the flow label and
// 23 to 26 the zone; byte 27 stays zero. Numbers are stored high byte first, so port 27015 becomes
// 0x69, 0x87. Sockets differing only in flow label or zone get different keys.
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

namespace {

// The kind's position among the variant's alternatives, from its tag; an unknown tag lists the
// kinds in their declared order.
ReadStatus destination_kind(const TapeValue& tag_value, std::size_t& kind) {
  constexpr const auto& kKinds = api_types::kDestinationKinds;
  constexpr const auto& kDeclared = api_types::kDeclaredDestinationKinds;
  std::string_view tag;
  if (!tag_value.as_string(tag)) return invalid_type(tag_value.unexpected(), "variant identifier");
  // The search runs over kKinds because its positions are what set_dynamic and kExactKind mean;
  // kDeclared serves only the error message.
  auto at = std::find(kKinds.begin(), kKinds.end(), tag);
  if (at == kKinds.end()) return unknown_variant(tag, kDeclared.data(), kDeclared.size());
  kind = static_cast<std::size_t>(at - kKinds.begin());
  return {};
}

// Must stay the position of the exact kind in kDestinationKinds, just as 0 to 2 in set_dynamic
// must stay those of the dynamic kinds. Reordering that array alone would produce the wrong
// variant.
constexpr std::size_t kExactKind = 3;

void set_dynamic(std::size_t kind, Destinations& out) {
  if (kind == 0) out.value = Destinations::DynamicPublicIpv4{};
  if (kind == 1) out.value = Destinations::DynamicPublicIpv6{};
  if (kind == 2) out.value = Destinations::DynamicPublicIp{};
}

// The route service reads a zone and leaves it to the approval to refuse; the install library's
// reading refuses it with the text.
ReadStatus read_sockets(const TapeValue& v, bool install, Destinations::Exact& exact) {
  QUORVAN_JSON_TRY(Codec<std::vector<DestinationSocket>>::read(v, exact.sockets));
  if (!install) return {};
  // Walks the JSON items in step with the sockets read from them, because the error has to quote
  // the original text, which the parsed socket no longer holds.
  auto item = v.children();
  for (const DestinationSocket& socket : exact.sockets) {
    std::string_view text;
    if (socket.socket.zone != 0 && item.value().as_string(text)) {
      return invalid_value(Unexpected::of_string(text), "socket address");
    }
    item.advance();
  }
  return {};
}

// [kind, fields by position...]: "exact" holds its sockets, the dynamic kinds nothing.
ReadStatus read_destinations_array(const TapeValue& v, bool install, Destinations& out) {
  auto items = v.children();
  if (items.done()) return missing_field("kind");
  std::size_t kind = 0;
  QUORVAN_JSON_TRY(destination_kind(items.value(), kind));
  items.advance();
  // The tag counts as one element, so an exact array may have two and a dynamic one just the tag.
  // An exact array with three elements is refused with two as the expected length.
  const std::size_t fields = kind == kExactKind ? 1 : 0;
  if (v.size() > 1 + fields) return invalid_length(v.size(), elements_in_sequence(1 + fields));
  if (kind != kExactKind) {
    set_dynamic(kind, out);
    return {};
  }
  // Here the length leaves out the tag: an array holding just "exact" is reported as 0 elements
  // where 1 is needed.
  if (items.done()) return invalid_length(0, "struct Exact with 1 element");
  Destinations::Exact exact;
  QUORVAN_JSON_TRY(read_sockets(items.value(), install, exact));
  out.value = std::move(exact);
  return {};
}

ReadStatus read_destinations(const TapeValue& v, bool install, Destinations& out) {
  static constexpr std::array<std::string_view, 2> kExactMembers = {"kind", "sockets"};
  if (v.is_array()) return read_destinations_array(v, install, out);
  if (!v.is_object()) return invalid_type(v.unexpected(), Codec<Destinations>::expected());
  // The tag may stand anywhere in the object, so a first pass looks for it alone and a second
  // reads the rest once the kind is known. A dynamic kind returns between the two, which is why
  // its other members are ignored.
  std::optional<TapeValue> tag;
  for (auto member = v.children(); !member.done(); member.advance()) {
    if (member.key() != "kind") continue;
    if (tag) return duplicate_field("kind");
    tag = member.value();
  }
  if (!tag) return missing_field("kind");
  std::size_t kind = 0;
  QUORVAN_JSON_TRY(destination_kind(*tag, kind));
  if (kind != kExactKind) {
    set_dynamic(kind, out);
    return {};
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
  QUORVAN_JSON_TRY(read_sockets(*sockets, install, exact));
  out.value = std::move(exact);
  return {};
}

// The install library's rules, object form: the members a dynamic variant ignores are skipped
// values, only checked for being well-formed JSON. Each member other than the tag is passed over
// as such and kept as its span of text; the tag then tells whether "sockets" is read from its
// span (the exact variant) or nothing more is.
ReadStatus read_install_destinations(TextReader& r, Destinations& out) {
  static constexpr std::array<std::string_view, 2> kExactMembers = {"kind", "sockets"};
  Tape tag;
  bool tagged = false;
  std::optional<std::string_view> sockets;
  // A repeated "sockets" or an unknown key is only noted here, since it is an error for the exact
  // kind alone and the tag may come later. A repeated "kind" is refused at once.
  bool sockets_twice = false;
  std::optional<std::string> unknown;
  MapAccess map(r);
  for (;;) {
    bool more = false;
    std::string_view key;
    QUORVAN_JSON_TRY(map.next_key(more, key));
    if (!more) break;
    if (key == "kind") {
      if (tagged) return duplicate_field("kind");
      tagged = true;
      QUORVAN_JSON_TRY(r.parse_object_colon());
      QUORVAN_JSON_TRY(read_tape(r, tag));
      continue;
    }
    const bool is_sockets = key == "sockets";
    if (!is_sockets && !unknown) unknown = std::string(key);
    QUORVAN_JSON_TRY(r.parse_object_colon());
    // Whitespace is skipped before the index is taken, so the kept span begins at the value's
    // first character.
    r.parse_whitespace();
    const std::size_t start = r.index();
    QUORVAN_JSON_TRY(r.ignore_value());
    if (!is_sockets) continue;
    if (sockets) sockets_twice = true;
    sockets = r.input().substr(start, r.index() - start);
  }
  if (!tagged) return missing_field("kind");
  std::size_t kind = 0;
  QUORVAN_JSON_TRY(destination_kind(tag.root(), kind));
  if (kind != kExactKind) {
    set_dynamic(kind, out);
    return {};
  }
  // The order of these checks decides which error is reported: with both an unknown key and a
  // missing "sockets", the unknown key is named.
  if (unknown) return unknown_field(*unknown, kExactMembers.data(), kExactMembers.size());
  if (sockets_twice) return duplicate_field("sockets");
  if (!sockets) return missing_field("sockets");
  // The kept span gets a reader of its own, which has to be given the install rules explicitly.
  TextReader inner(*sockets);
  inner.set_rules(ReadRules::install);
  Tape list;
  QUORVAN_JSON_TRY(read_tape(inner, list));
  Destinations::Exact exact;
  QUORVAN_JSON_TRY(read_sockets(list.root(), true, exact));
  out.value = std::move(exact);
  return {};
}

}  // namespace

ReadStatus Codec<Destinations>::read(const TapeValue& v, Destinations& out) {
  return read_destinations(v, false, out);
}

ReadStatus Codec<Destinations>::read(TextReader& r, Destinations& out) {
  // Only the object form takes the direct route. An array under the install rules goes through the
  // tape below, where passing install_rules() on keeps the zone refusal in force.
  if (r.install_rules() && r.parse_whitespace() == std::uint8_t{'{'}) {
    return r.read_nested(false, [&] { return read_install_destinations(r, out); });
  }
  Tape buffered;
  QUORVAN_JSON_TRY(read_tape(r, buffered));
  return r.fixed(read_destinations(buffered.root(), r.install_rules(), out));
}

void Codec<Destinations>::write(Writer& w, const Destinations& v) {
  api_types::write_destinations_object(w, v, [](Writer& out, const auto& sockets) {
    Codec<std::vector<DestinationSocket>>::write(out, sockets);
  });
}

}  // namespace quorvan::base::json
