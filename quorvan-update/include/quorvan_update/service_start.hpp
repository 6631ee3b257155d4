#pragma once

// The service's start-up: the release data this build carries and the update engine it sets up
// from them, and the status the service publishes when it cannot.

#include <optional>
#include <string>
#include <vector>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "quorvan_update/update_engine.hpp"

namespace quorvan::quorvan_update {

// What a build of the updater trusts and where it looks: set per build, never in source.
struct ReleaseData {
  std::string release_version;  // the release the updater belongs to
  std::string manifest_base;
  std::string manifest_keys;  // the key list text
  std::vector<std::string> trusted_signer_thumbprints;
  std::string web_site_host;
  // Where the download host is reached instead of its own address, with its roots: only a test
  // build of the program sets it, to point at a fixture on 127.0.0.1.
  std::optional<backend_client::Endpoint> reached_at;
};

// The values this build was configured with.
ReleaseData compiled_release_data();

// The engine for the installation as it stands: the checked Updates folder, its channel, the
// installed version, the parsed base and keys, the signer check.
base::Result<UpdateEngine> start_update_engine(const ReleaseData& release);

// The live status to "status.json"; a failure only goes to the log.
void publish_status(UpdateEngine& engine);
// The record that stands instead of the live status while the engine cannot be set up.
void publish_startup_failure(const ReleaseData& release);

}  // namespace quorvan::quorvan_update
