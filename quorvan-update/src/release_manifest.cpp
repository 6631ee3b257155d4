/*
 * Settles which update channel an installation follows and where that channel's manifest is
 * fetched, and converts the manifest records to and from JSON. The channel comes from a file in
 * the updates folder or, when that file is missing, from the compiled version. It then picks the
 * file name that manifest_url resolves against the compiled base address. The JSON functions check
 * structure alone; signatures and field values are left to verify_release_manifest.
 */
#include "quorvan_update/release_manifest.hpp"

#include <algorithm>
#include <system_error>

#include "manifest_json.hpp"
#include "platform/files/file_io.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShippedPath = "/download/updates/";
constexpr std::string_view kValidationPrefix = "/download/validation/";
constexpr std::string_view kValidationSuffix = "/updates/";
// The prefix has 21 characters, the folder name 32 and the suffix 9, which makes 62. A change to
// one of these parts has to be carried over here.
constexpr std::size_t kValidationPathLength = 62;
constexpr std::size_t kMostChannelFileBytes = 4096;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_manifest_path(std::string_view path) {
  if (path == kShippedPath) return true;
  // The fixed length also keeps prefix and suffix from overlapping and the subtraction below from
  // wrapping.
  if (path.size() != kValidationPathLength || !path.starts_with(kValidationPrefix) ||
      !path.ends_with(kValidationSuffix)) {
    return false;
  }
  const std::string_view folder = path.substr(
      kValidationPrefix.size(), path.size() - kValidationPrefix.size() - kValidationSuffix.size());
  return folder.size() == 32 && is_lower_hex(folder);
}

template <class T>
base::Result<T> read_whole(std::string_view text) {
  auto read = base::json::read_json<T>(text);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

}  // namespace

std::string_view channel_word(Channel channel) {
  return channel == Channel::beta ? "beta" : "stable";
}

// 2.1.0 gives stable and 2.1.0-beta.3 gives beta. A version such as 2.1.0-rc.1 is an error, so a
// build with another prerelease label is not put on a channel by guesswork.
base::Result<Channel> default_channel_for_version(std::string_view compiled_version) {
  const auto version = quorvan_enrollment::parse_semantic_version(compiled_version);
  if (!version) {
    return base::fail("invalid compiled release version: invalid semantic version \"" +
                      std::string(compiled_version) + "\"");
  }
  if (version->pre_release.empty()) return Channel::stable;
  if (version->pre_release.front() == "beta") return Channel::beta;
  return base::fail("compiled release version " + std::string(compiled_version) +
                    " names no update channel");
}

base::Result<Channel> read_update_channel(const fs::path& updates,
                                          std::string_view compiled_version) {
  // Asking for one byte above the limit tells a file of exactly 4096 bytes, which is accepted,
  // from a larger one, which would otherwise look the same once cut off.
  auto text = platform::read_file_prefix(updates / "channel", kMostChannelFileBytes + 1);
  if (!text.ok()) {
    const auto code = text.error().windows_error;
    // A missing file or folder means that no channel was chosen. Other failures, such as denied
    // access, are reported, because falling back could quietly move the installation to a
    // different channel.
    if (code == platform::win32::kFileNotFound || code == platform::win32::kPathNotFound) {
      return default_channel_for_version(compiled_version);
    }
    return base::fail("reading the update channel: " + text.error().display());
  }
  if (text.value().size() > kMostChannelFileBytes) {
    return base::fail("reading the update channel: the file is too large");
  }
  const auto trimmed = quorvan_enrollment::trimmed_utf8(text.value());
  if (!trimmed) return base::fail("reading the update channel: stream did not contain valid UTF-8");
  // The words are matched with their case, so "Beta" or a blank file ends in the unknown channel
  // error.
  if (*trimmed == "stable") return Channel::stable;
  if (*trimmed == "beta") return Channel::beta;
  return base::fail("unknown update channel " + std::string(*trimmed));
}

base::Result<UpdateUrl> parse_compiled_manifest_base(std::string_view text) {
  auto parsed = parse_update_url(text);
  if (!parsed.ok()) return parsed;
  const UpdateUrl& url = parsed.value();
  // Stricter than check_manifest_url, since a query is refused here too.
  if (url.scheme != "https" || url.host != kDownloadHost || url.port || !url.username.empty() ||
      url.password || url.query || url.fragment) {
    return base::fail("invalid compiled manifest origin");
  }
  if (!is_manifest_path(url.path)) return base::fail("invalid compiled manifest path");
  return parsed;
}

UpdateUrl manifest_url(const UpdateUrl& base, Channel channel) {
  return resolve_file_name(base, "windows-" + std::string(channel_word(channel)) + ".json");
}

base::Result<Envelope> read_envelope(std::string_view text) { return read_whole<Envelope>(text); }
base::Result<Manifest> read_manifest(std::string_view text) { return read_whole<Manifest>(text); }
base::Result<ClientOnly> read_client_only(std::string_view text) {
  return read_whole<ClientOnly>(text);
}

std::string write_client_only(const ClientOnly& entry) { return base::json::write_json(entry); }

}  // namespace quorvan::quorvan_update
