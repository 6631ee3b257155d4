#pragma once

// The Updates folder under the product's ProgramData folder and the files kept there: the
// installer publishes the boundary and the client's version, the client-only installer leaves
// its receipt and log, the updater keeps its status, state and log, the setup its deployment
// markers.

#include <string_view>

namespace quorvan::migration {

inline constexpr std::string_view kUpdatesFolder = "Updates";

inline constexpr std::string_view kBoundaryManifestFile = "gen2-boundary.json";
inline constexpr std::string_view kClientVersionFile = "gen2-client-version";
inline constexpr std::string_view kClientTransactionFile = "gen2-client-transaction.json";
inline constexpr std::string_view kClientInstallLogFile = "gen2-client-install.log";
inline constexpr std::string_view kClientInstallOldLogFile = "gen2-client-install.old.log";
inline constexpr std::string_view kDeploymentReadyFile = "public-deployment.ready";
inline constexpr std::string_view kDeploymentAnchorFile = "public-deployment.anchor";
inline constexpr std::string_view kUpdateStatusFile = "status.json";
inline constexpr std::string_view kUpdateStateFile = "state.json";
inline constexpr std::string_view kUpdaterLogFile = "updater.log";

}  // namespace quorvan::migration
