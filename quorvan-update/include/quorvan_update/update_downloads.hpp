#pragma once

// The installer files of the Updates folder: "<sha256>.partial" while a download grows,
// "<sha256>.exe" once its size and digest match the manifest; and the helpers every user of those
// files shares.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_update/update_http.hpp"
#include "quorvan_update/update_url.hpp"

namespace quorvan::quorvan_update {

// The whole file's SHA-256 in lower-case hexadecimal, read in 64 KiB blocks.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// Deletes every "<64 hex>.exe" and "<64 hex>.partial" file of the folder except those of `keep`;
// a file another program holds open stays. Folders and links are never touched.
base::Result<void> prune_update_downloads(const std::filesystem::path& updates,
                                          const std::optional<std::string>& keep);

// The start offset of a Content-Range answer "bytes <start>-<end>/<total or *>" whose total is
// `total`; none for any other answer.
std::optional<std::uint64_t> parse_content_range_start(const std::optional<std::string>& value,
                                                       std::uint64_t total);

// What the manifest says of the installer to fetch.
struct InstallerTarget {
  UpdateUrl url;
  std::string sha256;
  std::uint64_t size = 0;
};

// Told the bytes on disk and the installer's size as they grow.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Leaves "<sha256>.exe" in the Updates folder, its size and digest those of `target`: resumed by
// a Range request from the bytes a "<sha256>.partial" kept, restarted where the server cannot
// resume, refused when the server sends more than the size.
boost::asio::awaitable<base::Result<std::filesystem::path>> download_installer(
    const UpdateClient& client, const InstallerTarget& target,
    const std::filesystem::path& updates, const DownloadProgress& progress);

}  // namespace quorvan::quorvan_update
