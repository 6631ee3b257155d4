#pragma once

// A game's picture from its artwork descriptor: from the "game-art" cache folder when a verified
// copy is there, else downloaded from the API host within 8 s, proved to be exactly the bytes the
// descriptor names, decoded within 256 x 256 pixels and 2 MiB, cropped to a near-square of its
// visible content, and kept in the cache, which holds at most 128 pictures. A load gives an
// image or nothing; why it gave nothing is never shown.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api_types/backend/game_catalog.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "client_core/games/png_reader.hpp"
#include "route_rules/api_url.hpp"

namespace quorvan::client_core {

inline constexpr std::uint64_t kArtworkFileLimit = 524'288;
inline constexpr std::size_t kArtworkCacheLimit = 128;
inline constexpr std::chrono::seconds kArtworkDownloadLimit{8};
inline constexpr std::string_view kArtworkFolder = "game-art";

// The API base and the context's HTTPS client.
struct RemoteApi {
  route_rules::ApiUrl base;
  std::shared_ptr<const backend_client::Client> client;
};

// The square crop of the decoded picture, or none when it is not the named PNG, does not decode
// within bounds, has other dimensions or is fully transparent.
std::optional<RgbaImage> decode_artwork(const api_types::GameArtwork& artwork,
                                        std::span<const std::uint8_t> bytes);
std::optional<RgbaImage> read_cached_artwork(const api_types::GameArtwork& artwork,
                                             const std::optional<std::filesystem::path>& cache);
// The verified bytes, or "artwork unavailable", "artwork origin changed", "artwork exceeds
// descriptor" or the bytes check's text.
boost::asio::awaitable<base::Result<std::string>> download_artwork(
    const RemoteApi& api, std::string_view path, const api_types::GameArtwork& artwork);
// Writes the picture through "<sha256>.tmp", then prunes the folder to its 128 newest pictures.
void store_artwork(const std::filesystem::path& cache, std::string_view sha256,
                   std::string_view bytes);
boost::asio::awaitable<std::optional<RgbaImage>> load_artwork(
    RemoteApi api, std::optional<std::filesystem::path> cache, api_types::GameArtwork artwork,
    std::chrono::nanoseconds download_limit = kArtworkDownloadLimit);

}  // namespace quorvan::client_core
