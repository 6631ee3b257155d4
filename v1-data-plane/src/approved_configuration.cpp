/*
 * Turns the bytes of a signed envelope into a configuration the rest of the program may act on,
 * and answers whether a socket falls inside an approval. Data passes through size bounds, envelope
 * JSON, signer, signature, payload JSON and then the semantic checks, and the first failure ends
 * the run with a short reason. Sockets read from JSON go through the same text parser as direct
 * callers, by way of the codecs at the end. The matching functions assume a Destinations value and
 * apply the same IPv6 rule as the verification. Nothing here keeps state between calls.
 */
#include "v1_data_plane/approved_configuration.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/crypto.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

// A count equal to the limit still passes. The game limit is tested before the loop over the
// games, so the work done there is bounded.
constexpr std::size_t kGameLimit = 512;
constexpr std::size_t kExactSocketLimit = 256;

bool all_zero(const Bytes32& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Accepts 1 to 96 ASCII characters. The ranges are spelled out instead of using the C character
// functions, so the locale has no influence and bytes above 127 are refused.
bool identity_text_sound(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Upper case is refused here, unlike in identity_text_sound, so two slugs can't differ by letter
// case alone.
bool slug_sound(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A mapped address has ten zero bytes, then ff ff, then the four IPv4 bytes. An address held as
// IPv4 gives false, since the question only arises for the IPv6 form.
bool is_ipv4_mapped(const IpAddress& address) {
  const auto* v6 = std::get_if<Ipv6Address>(&address);
  if (v6 == nullptr) return false;
  const auto& b = v6->bytes;
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

bool is_ipv6(const DestinationSocket& socket) {
  return std::holds_alternative<Ipv6Address>(socket.socket.address);
}

// Applies wherever an IPv6 socket is approved, listed or dynamic. Flow label and scope must be
// zero, and an IPv4 address in mapped form is refused so that it can't pass under the IPv6 rule.
bool dynamic_ipv6_rule(const DestinationSocket& socket) {
  return is_ipv6(socket) && socket.flow_label == 0 && socket.scope_id == 0 &&
         !is_ipv4_mapped(socket.socket.address);
}

std::string read_error_text(const base::json::ReadError& error) {
  return error.text();
}

}  // namespace

// Fixed layout: byte 0 is the family, 1 to 16 the address, 17 and 18 the port, 19 to 22 the flow
// label, 23 to 26 the scope. Numbers are stored high byte first, so comparing keys byte by byte
// orders them by value; port 443 becomes 0x01 0xbb. An IPv4 address fills bytes 1 to 4 and leaves
// the rest of the address field zero, as is byte 27.
std::array<std::uint8_t, 28> DestinationSocket::key() const {
  std::array<std::uint8_t, 28> out{};
  if (const auto* v4 = std::get_if<Ipv4Address>(&socket.address)) {
    out[0] = 4;
    std::copy(v4->octets.begin(), v4->octets.end(), out.begin() + 1);
  } else {
    const auto& v6 = std::get<Ipv6Address>(socket.address);
    out[0] = 6;
    std::copy(v6.bytes.begin(), v6.bytes.end(), out.begin() + 1);
  }
  out[17] = static_cast<std::uint8_t>(socket.port >> 8);
  out[18] = static_cast<std::uint8_t>(socket.port);
  for (int i = 0; i < 4; ++i) {
    out[19 + i] = static_cast<std::uint8_t>(flow_label >> (24 - 8 * i));
    out[23 + i] = static_cast<std::uint8_t>(scope_id >> (24 - 8 * i));
  }
  return out;
}

// Takes an IPv4 host with a port, or an IPv6 host in brackets with an optional numeric scope after
// a percent sign. The port is required in both. The text has no place for a flow label, so that
// field keeps its default. Whether the address is routable is left to the callers.
std::optional<DestinationSocket> parse_destination_socket(std::string_view text) {
  auto parse_port = [](std::string_view digits) -> std::optional<std::uint16_t> {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    // One spelling per port: "443" passes and "0443" fails, while a lone "0" is let through.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that isn't a digit, so the end pointer must be
    // checked too, or "44x" would read as 44. Five digits always fit in the unsigned value, which
    // leaves 65536 to 99999 for the range test.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  };
  DestinationSocket out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The colon must follow the bracket directly. Text that ends right after the colon gets past
    // this test and fails in parse_port, which refuses empty digits.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // inet_pton needs a terminated string, which a string_view doesn't promise, hence the copy.
    std::string host(text.substr(1, close - 1));
    auto percent = host.find('%');
    // inet_pton takes no scope suffix, so it is parsed separately and cut off. Only a decimal
    // number is accepted; an interface name such as "%eth0" fails, and so does a bare percent
    // sign.
    if (percent != std::string::npos) {
      std::string_view scope = std::string_view(host).substr(percent + 1);
      auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), out.scope_id);
      if (scope.empty() || ec != std::errc() || end != scope.data() + scope.size()) {
        return std::nullopt;
      }
      host.resize(percent);
    }
    Ipv6Address v6;
    if (::inet_pton(AF_INET6, host.c_str(), v6.bytes.data()) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    out.socket = {v6, *port};
    return out;
  }
  // The last colon splits host and port. An IPv6 address without brackets also gets this far, but
  // its host part then fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  Ipv4Address v4;
  if (::inet_pton(AF_INET, host.c_str(), v4.octets.data()) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  out.socket = {v4, *port};
  return out;
}

// Runs before the authority is used to judge an envelope. The permitted lifetime lies between one
// minute and 2,678,400 seconds, which is 31 days of 86,400 seconds, both ends included. A minimum
// sequence of zero is refused, so an accepted configuration has a sequence of at least 1.
base::Status validate_configuration_authority(const Authority& authority) {
  if (!identity_text_sound(authority.baseline) || !identity_text_sound(authority.key_id)) {
    return fail("configuration authority identity");
  }
  if (all_zero(authority.public_key) || authority.minimum_sequence == 0 ||
      authority.maximum_lifetime_seconds < 60 || authority.maximum_lifetime_seconds > 2'678'400 ||
      all_zero(authority.service_ca_sha256) || all_zero(authority.permit_sha256)) {
    return fail("configuration authority bounds");
  }
  return {};
}

base::Result<Authority, base::json::ReadError> read_authority_json(std::string_view text) {
  return base::json::read_json<Authority>(text);
}

base::Result<Envelope, base::json::ReadError> parse_configuration_envelope(std::string_view bytes) {
  return base::json::read_json<Envelope>(bytes);
}

// Explicit matchers win outright and are not merged with the executables. Without them each
// executable gives one matcher, in list order, with all other matcher fields left at their
// defaults.
std::vector<api_types::ProcessMatcher> derive_game_process_matchers(const GameCatalogEntry& game) {
  if (!game.process_matchers.empty()) return game.process_matchers;
  std::vector<api_types::ProcessMatcher> out;
  out.reserve(game.executables.size());
  for (const auto& executable : game.executables) {
    api_types::ProcessMatcher matcher;
    matcher.executable = executable;
    out.push_back(std::move(matcher));
  }
  return out;
}

// The order matters: the payload is not parsed as a configuration until its signature has been
// verified. The current time is not consulted here, so a configuration that has already expired
// can still verify; callers check the window separately.
base::Result<VerifiedConfiguration> verify_approved_configuration(std::string_view envelope_bytes,
                                                                  const Authority& authority) {
  if (auto ok = validate_configuration_authority(authority); !ok) return fail(ok.error());
  if (envelope_bytes.empty() || envelope_bytes.size() > kEnvelopeLimit) {
    return fail("configuration envelope bound");
  }
  auto envelope = parse_configuration_envelope(envelope_bytes);
  if (!envelope) return fail(read_error_text(envelope.error()));
  // The length test also protects the copy below, which writes into a fixed-size signature array.
  if (envelope->key_id != authority.key_id || envelope->signature.size() != 64) {
    return fail("configuration signer");
  }

  platform::Ed25519Signature signature{};
  std::copy(envelope->signature.begin(), envelope->signature.end(), signature.begin());
  // The signed message is the domain text, one zero byte and the payload. The payload must be used
  // exactly as received, since parsing and writing it again could change bytes and break the
  // signature.
  std::string message(kConfigurationSignatureDomain);
  message.push_back('\0');
  message += envelope->payload;
  if (!platform::ed25519_verify(authority.public_key, signature, message)) {
    return fail("configuration signature");
  }

  auto parsed = base::json::read_json<Configuration>(envelope->payload);
  if (!parsed) return fail(read_error_text(parsed.error()));
  Configuration& config = *parsed;

  // Issue before expiry is tested first, so the unsigned subtraction after it can't wrap. With a
  // maximum of 3600, a configuration issued at 1000 may expire at 4600 but not at 4601.
  if (config.schema != 1 || config.baseline != authority.baseline ||
      config.sequence < authority.minimum_sequence || config.issued_at >= config.expires_at ||
      config.expires_at - config.issued_at > authority.maximum_lifetime_seconds) {
    return fail("configuration baseline/version/lifetime");
  }
  const auto& games = config.catalogue.games;
  // The equal counts are half of a rule that the approval loop completes: one approval for each
  // game.
  if (config.catalogue.version != config.sequence ||
      config.catalogue.updated_at > config.issued_at || games.size() > kGameLimit ||
      config.approvals.size() != games.size()) {
    return fail("configuration catalogue bounds");
  }

  std::set<std::string> slugs;
  for (const auto& game : games) {
    // insert reports false for a slug already present, so a repeated game fails here as well as a
    // malformed one.
    if (!slug_sound(game.slug) || !slugs.insert(game.slug).second) {
      return fail("configuration game identity");
    }
    auto matchers = derive_game_process_matchers(game);
    if (auto ok = validate_process_matchers(matchers); !ok) return fail(ok.error());
    if (auto ok = check_matchers_for_driver(matchers, false); !ok) return fail(ok.error());
    // A game names its programs twice, as a list and through its matchers. The comparison keeps
    // the two from drifting apart.
    if (collect_distinct_executables(matchers) != game.executables) {
      return fail("configuration executable/matcher mismatch");
    }
  }

  std::set<std::string> approved;
  for (const auto& approval : config.approvals) {
    // Every approval must name a known game and none may repeat. With the counts equal, that
    // leaves no game without an approval: for 3 games and 3 approvals, a missing one would force a
    // repeat or an unknown slug.
    if (slugs.count(approval.slug) == 0 || !approved.insert(approval.slug).second ||
        all_zero(approval.compatibility_sha256)) {
      return fail("configuration game approval");
    }
    const auto* exact = std::get_if<Destinations::Exact>(&approval.destinations.value);
    // The dynamic kinds carry no socket list, so there is nothing more to check for them.
    if (exact == nullptr) continue;
    if (exact->sockets.empty() || exact->sockets.size() > kExactSocketLimit) {
      return fail("configuration destination bounds");
    }
    std::set<DestinationSocket> seen;
    for (const auto& socket : exact->sockets) {
      // A repeated socket, one that isn't routable, or an IPv6 socket that breaks the flow, scope
      // or mapping rule rejects the whole configuration, not just that entry.
      bool sound = seen.insert(socket).second && check_routable_destination(socket.socket) &&
                   (!is_ipv6(socket) || dynamic_ipv6_rule(socket));
      if (!sound) return fail("configuration destination bounds");
    }
  }

  VerifiedConfiguration out;
  // The digest covers the payload text that was signed. persist_configuration_to_store later
  // compares it to tell whether the store already holds this configuration.
  out.payload_sha256 = platform::sha256(envelope->payload);
  out.configuration = std::move(config);
  return out;
}

// The routable check comes first and applies to every kind, so even a listed socket is refused if
// it fails that check.
bool match_approved_destination(const Destinations& destinations, const DestinationSocket& socket) {
  if (!check_routable_destination(socket.socket)) return false;
  return std::visit(
      [&](const auto& kind) -> bool {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Destinations::DynamicPublicIpv4>) {
          return !is_ipv6(socket);
        } else if constexpr (std::is_same_v<K, Destinations::DynamicPublicIpv6>) {
          return dynamic_ipv6_rule(socket);
        } else if constexpr (std::is_same_v<K, Destinations::DynamicPublicIp>) {
          return !is_ipv6(socket) || dynamic_ipv6_rule(socket);
        } else {
          return std::find(kind.sockets.begin(), kind.sockets.end(), socket) != kind.sockets.end();
        }
      },
      destinations.value);
}

// Asks whether an approval could match some socket of the family, without having one at hand. An
// exact list says yes as soon as one entry has that family, so a list with only IPv4 sockets gives
// false for 6. Any number other than 4 or 6 gives false.
bool destinations_allow_family(const Destinations& destinations, unsigned family) {
  if (family != 4 && family != 6) return false;
  const bool want_v6 = family == 6;
  return std::visit(
      [&](const auto& kind) -> bool {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Destinations::DynamicPublicIpv4>) {
          return !want_v6;
        } else if constexpr (std::is_same_v<K, Destinations::DynamicPublicIpv6>) {
          return want_v6;
        } else if constexpr (std::is_same_v<K, Destinations::DynamicPublicIp>) {
          return true;
        } else {
          return std::any_of(kind.sockets.begin(), kind.sockets.end(),
                             [&](const DestinationSocket& s) { return is_ipv6(s) == want_v6; });
        }
      },
      destinations.value);
}

}  // namespace quorvan::v1_data_plane

namespace quorvan::base::json {

using v1_data_plane::Destinations;
using v1_data_plane::DestinationSocket;

// Text of the wrong shape is reported as an invalid value and anything but a string as an invalid
// type. The output is written only on success.
ReadStatus Codec<DestinationSocket>::read(const Value& v, DestinationSocket& out) {
  const std::string* text = v.as_string();
  if (text == nullptr) return invalid_type(v.unexpected(), expected());
  auto parsed = v1_data_plane::parse_destination_socket(*text);
  if (!parsed) return invalid_value(Unexpected::of_string(*text), expected());
  out = *parsed;
  return {};
}

ReadStatus Codec<DestinationSocket>::read(TextReader& r, DestinationSocket& out) {
  std::string text;
  QUORVAN_JSON_TRY(Codec<std::string>::read(r, text));
  auto parsed = v1_data_plane::parse_destination_socket(text);
  if (!parsed) return r.fixed(invalid_value(Unexpected::of_string(text), expected()));
  out = *parsed;
  return {};
}

// Goes over the members twice because "kind" may stand anywhere in the object, and the rules for
// the other members depend on it.
ReadStatus Codec<Destinations>::read(const Value& v, Destinations& out) {
  static constexpr std::array<std::string_view, 4> kKinds = {
      "dynamic_public_ipv4", "dynamic_public_ipv6", "dynamic_public_ip", "exact"};
  static constexpr std::array<std::string_view, 2> kExactMembers = {"kind", "sockets"};
  const Value::Object* members = v.as_object();
  if (members == nullptr) return invalid_type(v.unexpected(), expected());
  const Value* kind = nullptr;
  for (const auto& member : *members) {
    if (member.key != "kind") continue;
    if (kind != nullptr) return duplicate_field("kind");
    kind = &member.value;
  }
  if (kind == nullptr) return missing_field("kind");
  const std::string* tag = kind->as_string();
  if (tag == nullptr) return invalid_type(kind->unexpected(), "variant identifier");
  auto at = std::find(kKinds.begin(), kKinds.end(), *tag);
  if (at == kKinds.end()) return unknown_variant(*tag, kKinds.data(), kKinds.size());
  // The case numbers are positions in kKinds, so the array and the cases must change together. A
  // dynamic kind returns at once, without looking at the other members; only "exact" goes on to
  // the second pass.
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
  const Value* sockets = nullptr;
  for (const auto& member : *members) {
    if (member.key == "kind") continue;
    if (member.key != "sockets") {
      return unknown_field(member.key, kExactMembers.data(), kExactMembers.size());
    }
    if (sockets != nullptr) return duplicate_field("sockets");
    sockets = &member.value;
  }
  if (sockets == nullptr) return missing_field("sockets");
  // The list is read into a local value, so a bad socket leaves the output untouched.
  Destinations::Exact exact;
  QUORVAN_JSON_TRY(Codec<std::vector<DestinationSocket>>::read(*sockets, exact.sockets));
  out.value = std::move(exact);
  return {};
}

// The value is buffered whole, since a stream can't go back when "sockets" comes before "kind".
ReadStatus Codec<Destinations>::read(TextReader& r, Destinations& out) {
  Value buffered;
  QUORVAN_JSON_TRY(read_value(r, buffered));
  return r.fixed(read(buffered, out));
}

}  // namespace quorvan::base::json
