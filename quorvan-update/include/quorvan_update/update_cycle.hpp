#pragma once

// One update check: the channels' manifests fetched and verified, one release chosen, and its
// installer downloaded, verified and staged, with "status.json" and "state.json" kept current.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "quorvan_update/update_engine.hpp"

namespace quorvan::quorvan_update {

boost::asio::awaitable<base::Result<void>> run_update_cycle(UpdateEngine& engine);

// "gen2-boundary.json" in the Updates folder, or any of the three Gen2 services registered.
base::Result<bool> installation_is_gen2(const std::filesystem::path& updates);
// A Gen2 installation takes only client-only releases, any other only full ones: "update kind
// does not match installed Gen2 boundary".
base::Result<void> check_update_kind(bool gen2, const std::optional<ClientOnly>& client_only);

}  // namespace quorvan::quorvan_update
