#pragma once

// The signed release manifest: the update channels, where each channel's manifest lives, and the
// envelope and manifest records as the download host publishes them. The readers check only the
// shape; every rule on values belongs to the manifest's verification.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_update/update_url.hpp"

namespace quorvan::quorvan_update {

// The product's download host: manifests and installers come from it alone.
inline constexpr std::string_view kDownloadHost = "download.quorvan.com";
inline constexpr std::size_t kMostEnvelopeBytes = 16'384;

// Equal versions go to `stable`.
enum class Channel : std::uint8_t { stable = 0, beta = 1 };
std::string_view channel_word(Channel channel);

struct Envelope {
  std::string kid;
  std::string manifest;   // base64url without padding
  std::string signature;  // base64url without padding
};

struct Installer {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Installer&, const Installer&) = default;
};

struct ClientOnly {
  std::uint32_t abi = 0;
  std::string baseline_sha256;
  friend bool operator==(const ClientOnly&, const ClientOnly&) = default;
};

struct Manifest {
  std::uint32_t v = 0;
  std::string product;
  Channel channel = Channel::stable;
  std::string version;
  std::string source_commit;
  std::uint64_t sequence = 0;
  std::uint64_t published_at = 0;
  std::uint64_t expires_at = 0;
  Installer installer;
  std::optional<ClientOnly> client_only;
  std::vector<std::string> authenticode_thumbprints;
  std::optional<std::string> min_installed_version;
  std::string notes_url;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The "channel" file of the Updates folder, trimmed: "stable" or "beta"; without the file, the
// channel of the compiled version. "reading the update channel: <cause>", "unknown update channel
// <text>".
base::Result<Channel> read_update_channel(const std::filesystem::path& updates,
                                          std::string_view compiled_version);
// "stable" for a final version, "beta" for a first pre-release identifier "beta"; "invalid
// compiled release version: <cause>", "compiled release version <v> names no update channel".
base::Result<Channel> default_channel_for_version(std::string_view compiled_version);

// The compiled base: https on the download host, no port, credentials, query or fragment ("invalid
// compiled manifest origin"), path "/download/updates/" or a validation folder's ("invalid compiled
// manifest path").
base::Result<UpdateUrl> parse_compiled_manifest_base(std::string_view text);
// "windows-<channel>.json" beside the base.
UpdateUrl manifest_url(const UpdateUrl& base, Channel channel);

// Whole documents: unknown and repeated members refused, null only where a member may be absent,
// an array of the members in declared order accepted too; the reader's reason on failure.
base::Result<Envelope> read_envelope(std::string_view text);
base::Result<Manifest> read_manifest(std::string_view text);
base::Result<ClientOnly> read_client_only(std::string_view text);
// {"abi":…,"baseline_sha256":"…"}
std::string write_client_only(const ClientOnly& entry);

}  // namespace quorvan::quorvan_update
