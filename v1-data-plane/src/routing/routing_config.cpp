/*
 * Validates service routing configuration before it is used. validate_service_routing_config reads
 * the text, checks targets one at a time while building maps that expose conflicts between them,
 * and then checks the targets of each slug as a group. check_approved_catalogue runs the same
 * validation on an approved configuration and adds stricter rules tying targets, games and
 * approvals together. The first failure ends the check with an error, so callers receive a
 * complete Config or none.
 */
#include "v1_data_plane/routing/routing_config.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "api_types/net_address.hpp"
#include "api_types/wire_rules.hpp"
#include "base/hex.hpp"
#include "base/json/writer.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

constexpr std::size_t kTargetLimit = 4'096;
// Applies to one slug and one address family, so a slug may have up to 32 targets, 16 of each
// family.
constexpr std::size_t kTargetsPerFamily = 16;

bool slug_sound(std::string_view slug) {
  return !slug.empty() && slug.size() <= 64 && std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// With lower_only set, capital letters are refused: "Exit_1" passes with false and fails with
// true.
bool relay_id_sound(std::string_view id, bool lower_only) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (!lower_only && c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Accepts the hex text of exactly N bytes, so 32 digits for N = 16 and 64 for N = 32. Encoding the
// bytes again and comparing with the input leaves one accepted spelling per identity, which lets
// identities be compared as text elsewhere.
template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> parse_release_identity(std::string_view text) {
  auto decoded = base::hex_decode(text);
  if (!decoded) return fail(decoded.error());
  if (decoded->size() != N) return fail("release identity shape");
  const bool zero = std::all_of(decoded->begin(), decoded->end(), [](auto b) { return b == 0; });
  if (zero || base::hex_encode(*decoded) != text) {
    return fail("canonical nonzero release identity required");
  }
  std::array<std::uint8_t, N> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

using api_types::IpAddress;

bool all_zero(const std::uint8_t* first, const std::uint8_t* last) {
  return std::all_of(first, last, [](auto b) { return b == 0; });
}

bool v4_source_sound(const IpAddress& a) {
  const auto& o = a.octets;
  const bool any = all_zero(o.data(), o.data() + 4);
  const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  // The mask catches multicast, first octets 224 to 239: 239 is 0xef and masks to 0xe0, while 240
  // is 0xf0 and does not match.
  return !any && !broadcast && (o[0] & 0xf0) != 0xe0;
}

// Matches IPv4 addresses written inside IPv6 (::ffff:a.b.c.d). Refusing them keeps an IPv4 address
// from passing as an IPv6 one.
bool mapped(const IpAddress& a) {
  return all_zero(a.octets.data(), a.octets.data() + 10) && a.octets[10] == 0xff &&
         a.octets[11] == 0xff;
}

bool unspecified(const IpAddress& a) {
  return all_zero(a.octets.data(), a.octets.data() + 16);
}

bool v6_source_sound(const IpAddress& a) {
  IpAddress loopback{true, {}};
  loopback.octets[15] = 1;
  // Link-local is fe80::/10, so just the top two bits of the second byte count: 0xbf masks to 0x80
  // and is inside the range, 0xc0 is outside.
  const bool link_local = a.octets[0] == 0xfe && (a.octets[1] & 0xc0) == 0x80;
  return !unspecified(a) && a != loopback && a.octets[0] != 0xff && !link_local && !mapped(a);
}

// A family of 0 sets no family requirement, so the address is judged by the rules of its own kind.
// Port and compartment must be nonzero in either case.
bool ingress_sound(const Target& t, std::uint8_t family) {
  if (family == 4 && target_family(t) != 4) return false;
  if (family == 6 && target_family(t) != 6) return false;
  const IpAddress& ip = t.ingress.ip;
  if (!ip.v6) {
    const auto& o = ip.octets;
    if (all_zero(o.data(), o.data() + 4) || (o[0] & 0xf0) == 0xe0) return false;
  } else if (unspecified(ip) || ip.octets[0] == 0xff || mapped(ip) || t.ingress.zone != 0) {
    // The text form carries no flow information, so the scope zone is all there is to refuse.
    return false;
  }
  return t.ingress.port != 0 && t.compartment != 0;
}

std::string address_key(const IpAddress& a) {
  return std::string(reinterpret_cast<const char*>(a.octets.data()), a.v6 ? 16 : 4);
}

}  // namespace

// Accepts an IP literal or a DNS name made of labels of 1 to 63 letters, digits and inner hyphens.
// Overall length is not checked here; validate_service_routing_config bounds it first.
base::Status check_tls_server_name(const std::string& name) {
  // The address reader reads the whole text: a literal followed by a NUL and more is no address.
  if (api_types::parse_ip_address(name)) return {};
  std::string_view rest = name;
  // One trailing dot, the mark of a fully qualified name, is allowed. For "a.." one dot remains,
  // which leaves an empty last label, and the name is refused.
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return fail("invalid TLS server name");
  while (true) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    const bool sound = !label.empty() && label.size() <= 63 && label.front() != '-' &&
                       label.back() != '-' && std::all_of(label.begin(), label.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-';
                       });
    if (!sound) return fail("invalid TLS server name");
    if (dot == std::string_view::npos) return {};
    rest.remove_prefix(dot + 1);
  }
}

unsigned target_family(const Target& target) {
  return target.ingress.ip.v6 ? 6 : 4;
}

base::Result<std::array<std::uint8_t, 16>> parse_release_identity16(std::string_view text) {
  return parse_release_identity<16>(text);
}

base::Result<std::array<std::uint8_t, 32>> parse_release_identity32(std::string_view text) {
  return parse_release_identity<32>(text);
}

base::Result<Config> validate_service_routing_config(std::string_view text) {
  auto read = api_types::gen2_config::read_service_config(text);
  if (!read) return fail(read.error());
  Config& config = *read;
  if (config.qualification_profile || config.owned_destinations) {
    return fail("production rejects qualification configuration");
  }
  if (config.version != 1 || (config.family != 0 && config.family != 4 && config.family != 6)) {
    return fail("service configuration version/family");
  }
  if (config.targets.size() > kTargetLimit)
    return fail("approved Gen2 targets unavailable/capacity");

  std::map<std::string, std::vector<const Target*>> groups;
  // The first map ties a relay id and family to one physical exit and ingress address; the second
  // ties a physical exit to one relay id. Both span all slugs, so a conflict between two games is
  // found too.
  std::map<std::pair<std::string, unsigned>, std::pair<std::string, std::string>> relay_mapping;
  std::map<std::string, std::string> exit_mapping;
  for (const Target& t : config.targets) {
    if (!slug_sound(t.slug)) return fail("target slug/ambiguity");
    groups[t.slug].push_back(&t);
    if (t.exit_relay_id) {
      if (!relay_id_sound(*t.exit_relay_id, false)) return fail("physical relay mapping shape");
      const auto key = std::make_pair(*t.exit_relay_id, target_family(t));
      const auto value = std::make_pair(t.physical_exit, address_key(t.ingress.ip));
      // emplace keeps the first entry and reports a repeat, so several targets may name a relay as
      // long as they agree. Ports are not part of the value: the same address on two ports passes,
      // two addresses in one family fail.
      auto [at, fresh] = relay_mapping.emplace(key, value);
      if (!fresh && at->second != value) return fail("ambiguous physical relay mapping");
      auto [exit_at, exit_fresh] = exit_mapping.emplace(t.physical_exit, *t.exit_relay_id);
      if (!exit_fresh && exit_at->second != *t.exit_relay_id) {
        return fail("ambiguous physical relay mapping");
      }
      if (t.udp && t.udp->exit_relay_id != *t.exit_relay_id) {
        return fail("UDP physical exit mapping mismatch");
      }
    }
    if (auto ok = parse_release_identity16(t.physical_exit); !ok) return fail(ok.error());
    if (auto ok = parse_release_identity32(t.source_binding); !ok) return fail(ok.error());
    if (t.udp) {
      if (auto ok = validate_udp_route_shape(*t.udp); !ok) return fail(ok.error());
    }
    // A configured family wins; with 0 the ingress address decides. The source must be of that
    // same family, so an IPv4 source cannot be paired with an IPv6 ingress.
    const unsigned effective = config.family != 0 ? config.family : target_family(t);
    const bool source_sound = !t.source.v6 ? v4_source_sound(t.source) && effective == 4
                                           : v6_source_sound(t.source) && effective == 6;
    if (!source_sound) return fail("source address required");
    if (!ingress_sound(t, config.family)) return fail("target ingress/compartment");
    if (t.relay_name.empty() || t.relay_name.size() > 253) return fail("relay TLS name bound");
    if (auto ok = check_tls_server_name(t.relay_name); !ok) return fail(ok.error());
  }
  for (const auto& [slug, members] : groups) {
    const auto v4 = std::count_if(members.begin(), members.end(),
                                  [](const Target* t) { return target_family(*t) == 4; });
    if (static_cast<std::size_t>(v4) > kTargetsPerFamily ||
        members.size() - static_cast<std::size_t>(v4) > kTargetsPerFamily) {
      return fail("per-family target capacity");
    }
    // A slug with a single target may leave out the relay id, since there is nothing to tell
    // apart. With more, each needs an id that is unique within its family; one relay may still
    // serve a slug once over IPv4 and once over IPv6.
    if (members.size() < 2) continue;
    std::set<std::pair<std::string, unsigned>> pairs;
    for (const Target* t : members) {
      if (!t->exit_relay_id || !pairs.emplace(*t->exit_relay_id, target_family(*t)).second) {
        return fail("multiple targets require unique explicit relay mapping");
      }
    }
  }
  // config is a reference into the read result, so without the move the whole configuration would
  // be copied.
  return std::move(config);
}

base::Result<std::vector<api_types::ProcessMatcher>> parse_simple_process_matchers(
    const GameCatalogEntry& game) {
  auto matchers = api_types::derive_game_process_matchers(game);
  if (auto ok = validate_process_matchers(matchers); !ok) return fail("invalid");
  for (const auto& m : matchers) {
    // Matchers that depend on a command line or a parent process are refused outright rather than
    // dropped, because ignoring such a condition would make the matcher fit more processes than
    // intended.
    if (!m.command_line_contains.empty() || !m.command_line_excludes.empty() ||
        m.parent_executable) {
      return fail("unsupported");
    }
  }
  auto key = [](const api_types::ProcessMatcher& m) {
    return std::tie(m.executable, m.path_contains, m.publisher);
  };
  // std::unique compares neighbours only, so equal matchers have to be sorted together first. The
  // sort also makes the result independent of the order in which they were derived.
  std::sort(matchers.begin(), matchers.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  matchers.erase(std::unique(matchers.begin(), matchers.end()), matchers.end());
  if (matchers.empty()) return fail("empty");
  return matchers;
}

base::Result<Config> check_approved_catalogue(const Configuration& configuration) {
  base::json::Writer writer;
  // The service part is written out as JSON and read back, so it passes through the same reader
  // and rules as configuration that arrives as text.
  writer.value(configuration.service);
  auto config = validate_service_routing_config(writer.text());
  if (!config) return fail(config.error());
  std::set<std::string> slugs;
  for (const auto& game : configuration.catalogue.games) slugs.insert(game.slug);
  // The family must be stated as 4. A value of 0 passes the general validation but is refused
  // here, even if all targets happen to be IPv4.
  if (config->family != 4) return fail("V1.0 requires an IPv4-only configuration");
  for (const Target& t : config->targets) {
    if (slugs.count(t.slug) == 0 || !t.exit_relay_id || !t.udp ||
        !check_routable_destination(t.ingress)) {
      return fail("target outside signed approved catalogue/public TCP and UDP relay");
    }
  }
  // The loop above ensures that targets belong to known games; this one checks the reverse. An
  // empty target list, which the general validation lets through, fails here as soon as the
  // catalogue holds a game.
  for (const auto& slug : slugs) {
    const bool has_target = std::any_of(config->targets.begin(), config->targets.end(),
                                        [&](const Target& t) { return t.slug == slug; });
    if (!has_target) return fail("approved game missing target");
  }
  for (const auto& approval : configuration.approvals) {
    // Both halves are needed: an approval open to both families passes the first test and is
    // stopped by the second.
    if (!destinations_allow_family(approval.destinations, 4) ||
        destinations_allow_family(approval.destinations, 6)) {
      return fail("V1.0 approved destinations must be IPv4-only");
    }
  }
  for (const auto& game : configuration.catalogue.games) {
    if (!parse_simple_process_matchers(game)) {
      return fail("approved game requires a supported publisher matcher");
    }
  }
  return config;
}

}  // namespace quorvan::v1_data_plane
