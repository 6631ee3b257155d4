#pragma once

// The sidebar's one-line routing status: what routing does right now, in complete sentences,
// recomputed every frame from the controller, the last acknowledgement, the saved library and
// the catalogue. Nothing here changes state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/game_catalog.hpp"
#include "client_core/gen2_controller.hpp"
#include "client_core/saved_library.hpp"

namespace quorvan::client_core {

// The catalogue's display name of the slug as stored; "a game" when the catalogue lacks it.
std::string game_display_name(std::string_view slug,
                              const std::vector<api_types::GameCatalogEntry>& catalogue);
// "{name}", "{first} and {second}", else "{count} games".
std::string game_list_phrase(const std::vector<std::string>& names);
// The present texts joined by ". ", or by a space after one that ends with an ellipsis.
std::string join_status_sentences(const std::vector<std::optional<std::string>>& texts);

std::string gen2_status_line(const Gen2Controller& c, const AutoRoutingSettings& settings,
                             const std::vector<api_types::GameCatalogEntry>& catalogue,
                             Gen2Instant now);
std::string gen2_idle_guidance(const Gen2Controller& c, const AutoRoutingSettings& settings,
                               const std::vector<api_types::GameCatalogEntry>& catalogue);

}  // namespace quorvan::client_core
