#pragma once

// A game picture is used only when its bytes are exactly the PNG file the catalogue announced.

#include <string_view>

#include "api_types/backend/game_catalog.hpp"
#include "base/result.hpp"

namespace quorvan::client_core {

// "invalid artwork descriptor", "artwork size mismatch", "artwork hash mismatch" or "artwork is
// not PNG", checked in that order; the picture's own dimensions are the decoder's business.
base::Status check_artwork_bytes(const api_types::GameArtwork& artwork, std::string_view bytes);

}  // namespace quorvan::client_core
