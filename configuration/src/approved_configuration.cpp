/*
 * Turns the raw bytes of a signed envelope into a VerifiedConfiguration, and answers whether an
 * approval admits a given socket or address family. Verification runs in a fixed order: trust
 * anchor, size, envelope shape, signer, signature, and only then the payload's own contents, so
 * the payload's JSON is not read before its signature holds. Matcher rules come from the catalog
 * code and address rules from the destination policy. No clock is read here, so a verified
 * configuration may already have expired.
 */
#include "v1_data_plane/approved_configuration.hpp"

#include <algorithm>
#include <set>

#include "api_types/wire_rules.hpp"
#include "platform/security/crypto.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

constexpr std::size_t kGameLimit = 512;
constexpr std::size_t kExactSocketLimit = 256;

bool all_zero(const Bytes32& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Upper case is refused, so two slugs cannot differ by case alone and exact comparison in the sets
// below is enough.
bool slug_sound(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_ipv6(const DestinationSocket& socket) {
  return socket.socket.ip.v6;
}

bool is_ipv4_mapped(const DestinationSocket& socket) {
  const auto& b = socket.socket.ip.octets;
  return is_ipv6(socket) &&
         std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

// A mapped address has to be refused here, because routability judges it by the IPv4 address
// inside and would let it through as IPv6.
bool dynamic_ipv6_rule(const DestinationSocket& socket) {
  return is_ipv6(socket) && socket.flow_label == 0 && socket.socket.zone == 0 &&
         !is_ipv4_mapped(socket);
}

// Routability judges address and port only.
bool routable(const DestinationSocket& socket) {
  return check_routable_destination(socket.socket);
}

std::string read_error_text(const base::json::ReadError& error) {
  return error.text();
}

}  // namespace

base::Result<Envelope, base::json::ReadError> parse_configuration_envelope(std::string_view bytes) {
  return base::json::read_json<Envelope>(bytes);
}

base::Result<VerifiedConfiguration> verify_approved_configuration(std::string_view envelope_bytes,
                                                                  const Authority& authority) {
  if (auto ok = validate_configuration_authority(authority); !ok) return fail(ok.error());
  if (envelope_bytes.empty() || envelope_bytes.size() > kEnvelopeLimit) {
    return fail("configuration envelope bound");
  }
  auto envelope = parse_configuration_envelope(envelope_bytes);
  if (!envelope) return fail(read_error_text(envelope.error()));
  // The copy below fills a fixed-size signature, so the length must be settled first.
  if (envelope->key_id != authority.key_id || envelope->signature.size() != 64) {
    return fail("configuration signer");
  }

  platform::Ed25519Signature signature{};
  std::copy(envelope->signature.begin(), envelope->signature.end(), signature.begin());
  std::string message(kConfigurationSignatureDomain);
  // Appended on its own because the label's view carries no terminator; the zero marks where the
  // label ends and the payload begins.
  message.push_back('\0');
  message += envelope->payload;
  if (!platform::ed25519_verify(authority.public_key, signature, message)) {
    return fail("configuration signature");
  }

  auto parsed = base::json::read_json<Configuration>(envelope->payload);
  if (!parsed) return fail(read_error_text(parsed.error()));
  Configuration& config = *parsed;

  // The order test on issue and expiry comes before the subtraction, which is unsigned and would
  // wrap. Issued at 1000 and expiring at 4600 gives a lifetime of 3600 to hold against the
  // authority's maximum; equal times are refused.
  if (config.schema != 1 || config.baseline != authority.baseline ||
      config.sequence < authority.minimum_sequence || config.issued_at >= config.expires_at ||
      config.expires_at - config.issued_at > authority.maximum_lifetime_seconds) {
    return fail("configuration baseline/version/lifetime");
  }
  const auto& games = config.catalogue.games;
  if (config.catalogue.version != config.sequence ||
      config.catalogue.updated_at > config.issued_at || games.size() > kGameLimit ||
      config.approvals.size() != games.size()) {
    return fail("configuration catalogue bounds");
  }

  std::set<std::string> slugs;
  for (const auto& game : games) {
    if (!slug_sound(game.slug) || !slugs.insert(game.slug).second) {
      return fail("configuration game identity");
    }
    auto matchers = api_types::derive_game_process_matchers(game);
    if (auto ok = validate_process_matchers(matchers); !ok) return fail(ok.error());
    // Passing false holds the games to what the path-scoped driver can enforce, so one matcher
    // with command-line tokens or a parent fails the whole configuration.
    if (auto ok = check_matchers_for_driver(matchers, false); !ok) return fail(ok.error());
    // Order and spelling count: matchers for A.exe, a.exe and B.exe need the executables list to
    // be A.exe, B.exe.
    if (collect_distinct_executables(matchers) != game.executables) {
      return fail("configuration executable/matcher mismatch");
    }
  }

  std::set<std::string> approved;
  for (const auto& approval : config.approvals) {
    // Approval and game counts are already equal, so refusing unknown and repeated slugs leaves
    // exactly one approval per game.
    if (slugs.count(approval.slug) == 0 || !approved.insert(approval.slug).second ||
        all_zero(approval.compatibility_sha256)) {
      return fail("configuration game approval");
    }
    const auto* exact = std::get_if<Destinations::Exact>(&approval.destinations.value);
    if (exact == nullptr) continue;
    if (exact->sockets.empty() || exact->sockets.size() > kExactSocketLimit) {
      return fail("configuration destination bounds");
    }
    std::set<DestinationSocket> seen;
    for (const auto& socket : exact->sockets) {
      bool sound = seen.insert(socket).second && routable(socket) &&
                   (!is_ipv6(socket) || dynamic_ipv6_rule(socket));
      if (!sound) return fail("configuration destination bounds");
    }
  }

  VerifiedConfiguration out;
  // Covers the payload text alone, so the key id and signature do not affect it.
  out.payload_sha256 = platform::sha256(envelope->payload);
  out.configuration = std::move(config);
  return out;
}

// A mapped IPv4 socket satisfies none of the dynamic kinds, so a caller that wants it judged as
// IPv4 must unmap it first.
bool match_approved_destination(const Destinations& destinations, const DestinationSocket& socket) {
  if (!routable(socket)) return false;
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

// True does not approve any particular socket; that still takes match_approved_destination. An
// exact list needs at least one socket of the family.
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
