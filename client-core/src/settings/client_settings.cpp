#include "client_core/settings/client_settings.hpp"

#include <array>
#include <bitset>

#include "base/json/indent.hpp"

namespace quorvan::client_core {

namespace {

using base::json::Codec;
using base::json::MapAccess;
using base::json::ReadStatus;
using base::json::TextReader;

constexpr std::array<std::string_view, 7> kRootKeys = {
    "version", "selected_game", "favourites", "recents", "games", "app", "auto_routing"};

template <class M>
ReadStatus read_member(TextReader& r, M& member) {
  return Codec<M>::read(r, member);
}

ReadStatus read_root_members(TextReader& r, ClientSettings& out) {
  std::bitset<kRootKeys.size()> seen;
  MapAccess map(r);
  for (;;) {
    bool more = false;
    std::string_view key_view;
    QUORVAN_JSON_TRY(map.next_key(more, key_view));
    if (!more) break;
    // The view lasts only until the next string is read.
    std::string key(key_view);
    std::size_t i = 0;
    while (i < kRootKeys.size() && kRootKeys[i] != key) ++i;
    QUORVAN_JSON_TRY(r.parse_object_colon());
    if (i == kRootKeys.size()) {
      // A later value of a repeated unknown key replaces the earlier one.
      base::json::Tree value;
      QUORVAN_JSON_TRY(Codec<base::json::Tree>::read(r, value));
      out.extra_keys.insert_or_assign(std::move(key), std::move(value));
      continue;
    }
    if (seen[i]) return base::json::duplicate_field(kRootKeys[i]);
    seen[i] = true;
    ReadStatus st;
    switch (i) {
      case 0: st = read_member(r, out.version); break;
      case 1: st = read_member(r, out.selected_game); break;
      case 2: st = read_member(r, out.favourites); break;
      case 3: st = read_member(r, out.recents); break;
      case 4: st = read_member(r, out.games); break;
      case 5: st = read_member(r, out.app); break;
      default: st = read_member(r, out.auto_routing); break;
    }
    QUORVAN_JSON_TRY(std::move(st));
  }
  if (!seen[0]) return base::json::missing_field("version");
  return {};
}

}  // namespace

base::Result<ClientSettings, base::json::ReadError> parse_client_settings(std::string_view text) {
  TextReader reader(text);
  reader.set_rules(base::json::ReadRules::client);
  ClientSettings out;
  ReadStatus st = base::json::detail::read_container(
      reader, false, [] { return std::string("struct ClientSettings"); },
      [&] { return read_root_members(reader, out); });
  if (st) st = reader.finish();
  if (!st) return base::fail(std::move(st.error()));
  return out;
}

std::string format_client_settings(const ClientSettings& settings) {
  base::json::Writer w;
  w.begin_object();
  w.key("version");
  w.unsigned_integer(settings.version);
  w.key("selected_game");
  Codec<std::optional<std::string>>::write(w, settings.selected_game);
  w.key("favourites");
  Codec<std::vector<std::string>>::write(w, settings.favourites);
  w.key("recents");
  Codec<std::vector<RecentGame>>::write(w, settings.recents);
  w.key("games");
  Codec<std::map<std::string, GameSettings>>::write(w, settings.games);
  w.key("app");
  Codec<AppSettings>::write(w, settings.app);
  w.key("auto_routing");
  Codec<AutoRoutingSettings>::write(w, settings.auto_routing);
  for (const auto& [key, value] : settings.extra_keys) {
    w.key(key);
    base::json::write_tree(w, value);
  }
  w.end_object();
  return base::json::indent_compact_json(w.text());
}

}  // namespace quorvan::client_core
