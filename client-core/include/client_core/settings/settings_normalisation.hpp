#pragma once

// The one repair every loaded settings record passes: identifiers well formed, lists unique and
// bounded, retired relay names rewritten. It never fails; a broken value is dropped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/settings/client_settings.hpp"

namespace quorvan::client_core {

inline constexpr std::size_t kFavouriteLimit = 1000;
inline constexpr std::size_t kRecentLimit = 12;
inline constexpr std::size_t kGameSettingsLimit = 1000;
inline constexpr std::size_t kExcludedLimit = 32;
inline constexpr std::size_t kDirectInstanceLimit = 256;

// 1 to 64 of a-z, 0-9, '_' and '-'.
bool is_valid_slug(std::string_view text);
// 1 to 16 of a-z and 0-9.
bool is_valid_short_id(std::string_view text);
// 1 to 64 of a-z, 0-9, '.', '_' and '-'.
bool is_valid_dotted_id(std::string_view text);

void rewrite_legacy_relay_ids(std::vector<std::string>& relays);
// Keeps, in order, the entries that pass the rule and were not kept before, at most `limit`.
void retain_valid_unique(std::vector<std::string>& texts, bool (*rule)(std::string_view),
                         std::size_t limit);

void normalize_auto_routing_settings(AutoRoutingSettings& settings);
void normalize_client_settings(ClientSettings& settings);

}  // namespace quorvan::client_core
