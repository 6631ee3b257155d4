#pragma once

// The sidebar's one-line routing status: what routing does right now, in complete sentences,
// recomputed every frame from the controller, the last acknowledgement, the saved library and
// the catalogue. Nothing here changes state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "client_core/routing/gen2_controller.hpp"
#include "client_core/games/saved_library.hpp"
#include "client_core/view_helpers.hpp"

namespace quorvan::client_core {

// The present texts joined by ". ", or by a space after one that ends with an ellipsis.
std::string join_status_sentences(const std::vector<std::optional<std::string>>& texts);

std::string gen2_status_line(const Gen2Controller& c, const AutoRoutingSettings& settings,
                             const std::vector<api_types::GameCatalogEntry>& catalogue,
                             Gen2Instant now);
std::string gen2_idle_guidance(const Gen2Controller& c, const AutoRoutingSettings& settings,
                               const std::vector<api_types::GameCatalogEntry>& catalogue);

}  // namespace quorvan::client_core
