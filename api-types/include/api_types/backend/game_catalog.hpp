#pragma once

// The game description the whole system shares: a catalogue entry with its process matchers and
// artwork, and the destinations an approved game may reach. Catalogue records skip keys they do
// not know; destinations are tagged by their member "kind".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/net_address.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct GameArtwork {
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::uint64_t updated_at = 0;

  friend bool operator==(const GameArtwork&, const GameArtwork&) = default;
};

struct GameCatalogEntry {
  std::string id;
  std::string slug;
  std::string display_name;
  std::vector<std::string> executables;
  std::vector<ProcessMatcher> process_matchers;
  std::vector<std::string> aliases;
  std::optional<std::string> default_region_id;
  bool game_wide_exit = false;
  std::optional<GameArtwork> art;

  friend bool operator==(const GameCatalogEntry&, const GameCatalogEntry&) = default;
};

// The backend's catalogue ("v1/games"), which the client also keeps in its catalogue cache.
struct GameCatalogResponse {
  std::uint64_t version = 0;
  std::uint64_t updated_at = 0;
  std::vector<GameCatalogEntry> games;
  friend bool operator==(const GameCatalogResponse&, const GameCatalogResponse&) = default;
};

// The client's catalogue reading and writing. A catalogue entry key is matched whole and
// case-sensitively: its field's position in the entry, or the entry's field count (skip) for any
// other key.
std::uint8_t match_game_catalog_entry_field(std::string_view key);
// The value of "art": null (white space around it allowed) is no artwork; anything else is read
// as the artwork record.
base::Result<std::optional<GameArtwork>, base::json::ReadError> read_optional_game_artwork_json(
    std::string_view text);
// A backend catalogue reply body, unknown keys skipped.
base::Result<GameCatalogResponse, base::json::ReadError> read_game_catalog_response_json(
    std::string_view text);
// Compact JSON appended to `out`; an entry leaves out empty aliases, an absent region or artwork
// and a false game-wide exit.
void write_game_artwork(const GameArtwork& art, std::string& out);
void write_game_catalog_entry(const GameCatalogEntry& entry, std::string& out);
void write_game_catalog_entries(const std::vector<GameCatalogEntry>& entries, std::string& out);
// The catalogue as the client's catalogue cache keeps it.
void write_game_catalog_response_json(const GameCatalogResponse& catalog, std::string& out);

// A socket a game may reach. Beside address and port an IPv6 socket carries a flow label and a
// scope identifier (the address's `zone`); approval wants both zero.
struct DestinationSocket {
  SocketAddress socket;
  std::uint32_t flow_label = 0;

  friend bool operator==(const DestinationSocket&, const DestinationSocket&) = default;
  friend auto operator<=>(const DestinationSocket& a, const DestinationSocket& b) {
    return a.key() <=> b.key();
  }

 private:
  // Family, address bytes, port, flow label, scope: a total order for duplicate detection.
  std::array<std::uint8_t, 28> key() const;
};

struct Destinations {
  struct DynamicPublicIpv4 {
    friend bool operator==(const DynamicPublicIpv4&, const DynamicPublicIpv4&) = default;
  };
  struct DynamicPublicIpv6 {
    friend bool operator==(const DynamicPublicIpv6&, const DynamicPublicIpv6&) = default;
  };
  struct DynamicPublicIp {
    friend bool operator==(const DynamicPublicIp&, const DynamicPublicIp&) = default;
  };
  struct Exact {
    std::vector<DestinationSocket> sockets;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  std::variant<DynamicPublicIpv4, DynamicPublicIpv6, DynamicPublicIp, Exact> value;
  friend bool operator==(const Destinations&, const Destinations&) = default;
};

// The wire text of each kind, in the order of the variant's alternatives.
inline constexpr std::array<std::string_view, 4> kDestinationKinds = {
    "dynamic_public_ipv4", "dynamic_public_ipv6", "dynamic_public_ip", "exact"};
// The same kinds in their declared order, as a refusal of an unknown kind lists them.
inline constexpr std::array<std::string_view, 4> kDeclaredDestinationKinds = {
    "exact", "dynamic_public_ipv4", "dynamic_public_ipv6", "dynamic_public_ip"};

// {"kind":…} with, for "exact", "sockets" written by `write_sockets(writer, sockets)`: the one
// shape of every written form, whatever form its sockets take.
template <class WriteSockets>
void write_destinations_object(base::json::Writer& w, const Destinations& d,
                               WriteSockets&& write_sockets) {
  w.begin_object();
  w.key("kind");
  w.string(kDestinationKinds[d.value.index()]);
  if (const auto* exact = std::get_if<Destinations::Exact>(&d.value)) {
    w.key("sockets");
    write_sockets(w, exact->sockets);
  }
  w.end_object();
}

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// Written as its socket address text; the flow label has no text form.
template <>
struct Codec<api_types::DestinationSocket> {
  static std::string expected() { return "socket address"; }
  static ReadStatus read(TextReader& r, api_types::DestinationSocket& out);
  static ReadStatus read(const TapeValue& v, api_types::DestinationSocket& out);
  static void write(Writer& w, const api_types::DestinationSocket& v);
};

// Tagged by its own member "kind"; the dynamic kinds ignore other members, "exact" refuses them.
template <>
struct Codec<api_types::Destinations> {
  static std::string expected() { return "internally tagged enum Destinations"; }
  static ReadStatus read(TextReader& r, api_types::Destinations& out);
  static ReadStatus read(const TapeValue& v, api_types::Destinations& out);
  static void write(Writer& w, const api_types::Destinations& v);
};

template <>
struct RecordTraits<api_types::GameArtwork> {
  using T = api_types::GameArtwork;
  static constexpr std::string_view name = "GameArtwork";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("sha256", &T::sha256),         required("width", &T::width),
      required("height", &T::height),         required("bytes", &T::bytes),
      defaulted("updated_at", &T::updated_at),
  };
};

// The route service requires only the slug (the approved configuration names its games by slug
// and derives matchers from executables when a game lists none); the install library's reading
// of the approved configuration also requires the id, the display name and the executables.
template <>
struct RecordTraits<api_types::GameCatalogEntry> {
  using T = api_types::GameCatalogEntry;
  static constexpr std::string_view name = "GameCatalogEntry";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required_by_install("id", &T::id),
      required("slug", &T::slug),
      required_by_install("display_name", &T::display_name),
      required_by_install("executables", &T::executables),
      defaulted("process_matchers", &T::process_matchers),
      omitted_when_empty("aliases", &T::aliases),
      absent_by_default("default_region_id", &T::default_region_id),
      omitted_when_false("game_wide_exit", &T::game_wide_exit),
      absent_by_default("art", &T::art),
  };
};

template <>
struct RecordTraits<api_types::GameCatalogResponse> {
  using T = api_types::GameCatalogResponse;
  static constexpr std::string_view name = "GameCatalogResponse";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("updated_at", &T::updated_at),
      required("games", &T::games),
  };
};

}  // namespace quorvan::base::json
