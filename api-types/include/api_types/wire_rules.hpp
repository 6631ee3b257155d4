#pragma once

// Rules about wire data that the client and the route service apply alike, so that both sides
// accept and refuse the same values. Each is a pure function of its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/gen2_acknowledgement.hpp"

namespace quorvan::api_types {

// 1 to 8 relay ids, each 1 to 64 bytes of ASCII letters, digits and "-", none repeated (byte for
// byte; letter case counts).
bool is_valid_relay_path(const std::vector<std::string>& ids);

// "v1/game-art/<sha256>.png" for a descriptor whose digest is 64 lower-case hex digits, whose
// picture is square with a side of 32 to 256 and whose size is 1 to 524,288 bytes; else none.
std::optional<std::string> format_artwork_key(const GameArtwork& artwork);

// A catalogue game's process matchers: a copy of its own list, or one bare matcher per executable
// (in order) when that list is empty.
std::vector<ProcessMatcher> derive_game_process_matchers(const GameCatalogEntry& game);

// The name of a Gen2 setup failure step; "step" for a code without one.
std::string_view name_gen2_failure_step(std::uint16_t code);

// "v" followed by the version text.
std::string format_version_label(std::string_view version);

// Whether the notice holds relay figures for the game: a UDP route with relays, or a relay
// quality entry whose loss is at most 1000 per mille.
bool has_relay_figures_for_game(const V1Gen2Notice& notice, std::string_view slug);

}  // namespace quorvan::api_types
