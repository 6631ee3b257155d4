/*
 * Fetches a game's picture, proves it against its descriptor and hands back a square RGBA image,
 * or nothing. load_artwork tries the cache folder first, then races the download against a timer,
 * decodes what arrived and writes the bytes to the cache. Both routes end in decode_artwork, so a
 * cached file meets the same size, hash and dimension checks as a fresh download. Cache files are
 * named after the picture's SHA-256, and that folder is the only state kept between calls.
 */
#include "client_core/games/artwork.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "api_types/wire_rules.hpp"
#include "backend_client/async.hpp"
#include "base/first_of.hpp"
#include "client_core/games/artwork_check.hpp"
#include "platform/files/file_io.hpp"

namespace quorvan::client_core {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

// Port 0 stands for the scheme's default, so http with port 0 equals http with port 80, while
// https with port 0 does not equal https with port 80. Scheme and host are compared byte for byte.
bool same_origin(const route_rules::ApiUrl& a, const route_rules::ApiUrl& b) {
  auto port = [](const route_rules::ApiUrl& u) {
    return u.port != 0 ? u.port : default_port(u.scheme);
  };
  return a.scheme == b.scheme && a.host == b.host && port(a) == port(b);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<RgbaImage> decode_artwork(const api_types::GameArtwork& artwork,
                                        std::span<const std::uint8_t> bytes) {
  if (!check_artwork_bytes(artwork, as_text(bytes))) return std::nullopt;
  auto image = decode_png_rgba(bytes);
  // The descriptor's hash covers the file, not its stated width and height, so those are compared
  // with the decoded picture.
  if (!image || image->width != artwork.width || image->height != artwork.height) {
    return std::nullopt;
  }
  const auto w = static_cast<std::int64_t>(image->width);
  const auto h = static_cast<std::int64_t>(image->height);
  // The box starts inside out, and pixels with non-zero alpha set its edges. If max_x is still -1
  // afterwards, no such pixel was found.
  std::int64_t min_x = w, max_x = -1, min_y = h, max_y = -1;
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      if (image->rgba[static_cast<std::size_t>((y * w + x) * 4 + 3)] == 0) continue;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (max_x < 0) return std::nullopt;  // fully transparent
  const std::int64_t cw = max_x - min_x + 1;
  const std::int64_t ch = max_y - min_y + 1;
  // Square over the larger side, unless that is more than nine eighths of the smaller one.
  const std::int64_t side = std::min(std::max(cw, ch), (std::min(cw, ch) * 9 + 7) / 8);
  // The arithmetic is signed because an offset can fall before the box. For a visible box 100 wide
  // and 50 high, side is min(100, 457 / 8) = 57: x0 skips 21 columns, and y0 lies 3 rows above
  // min_y.
  const std::int64_t x0 = min_x + (cw - side) / 2;
  const std::int64_t y0 = min_y + (ch - side) / 2;
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(side);
  out.height = static_cast<std::uint32_t>(side);
  out.rgba.resize(static_cast<std::size_t>(side * side * 4));
  for (std::int64_t oy = 0; oy < side; ++oy) {
    // Positions outside the visible box repeat its nearest edge. In the 100 by 50 example the top
    // row fills 3 extra rows and the bottom row 4.
    const std::int64_t sy = std::clamp(y0 + oy, min_y, max_y);
    for (std::int64_t ox = 0; ox < side; ++ox) {
      const std::int64_t sx = std::clamp(x0 + ox, min_x, max_x);
      std::copy_n(image->rgba.begin() + (sy * w + sx) * 4, 4,
                  out.rgba.begin() + (oy * side + ox) * 4);
    }
  }
  return out;
}

std::optional<RgbaImage> read_cached_artwork(const api_types::GameArtwork& artwork,
                                             const std::optional<fs::path>& cache) {
  // The descriptor must pass before its sha256 becomes part of a path.
  if (!cache || !api_types::format_artwork_key(artwork)) return std::nullopt;
  const fs::path file = *cache / (artwork.sha256 + ".png");
  std::error_code error;
  // The file's own attributes: a link, a folder or an oversized file is not used.
  const auto status = fs::symlink_status(file, error);
  if (error || status.type() != fs::file_type::regular) return std::nullopt;
  const auto size = fs::file_size(file, error);
  if (error || size > kArtworkFileLimit) return std::nullopt;
  auto bytes = platform::read_file_prefix(file, kArtworkFileLimit + 1);
  if (!bytes) return std::nullopt;
  return decode_artwork(artwork, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size()));
}

// The api, path and artwork are held by reference or view across the await, so they must outlive
// the returned awaitable; load_artwork keeps them in its own coroutine frame. api.client is
// dereferenced here and must not be null.
asio::awaitable<base::Result<std::string>> download_artwork(const RemoteApi& api,
                                                            std::string_view path,
                                                            const api_types::GameArtwork& artwork) {
  auto url = route_rules::join_api_url(api.base, path);
  if (!url) co_return base::fail(url.error());
  backend_client::Request request;
  request.target = url->path;
  // The client's own deadline stands behind the caller's 8 s.
  backend_client::Limits limits{kArtworkDownloadLimit, static_cast<std::size_t>(artwork.bytes)};
  auto exchanging = backend_client::async_exchange(*api.client, std::move(request), limits);
  auto response = co_await std::move(exchanging);
  if (!response) co_return base::fail("artwork download failed: " + response.error().detail);
  if (response->status < 200 || response->status > 299) co_return base::fail("artwork unavailable");
  // The client follows no redirect, so the answer comes from the address asked; kept as the
  // check that the picture came from the API's own origin.
  if (!same_origin(*url, api.base)) co_return base::fail("artwork origin changed");
  if (response->overflow != backend_client::Overflow::none) {
    co_return base::fail("artwork exceeds descriptor");
  }
  if (auto checked = check_artwork_bytes(artwork, response->body); !checked) {
    co_return base::fail(checked.error());
  }
  co_return std::move(response->body);
}

// Errors are swallowed: the caller already has its picture, and a failed store only means that a
// later load has to download again.
void store_artwork(const fs::path& cache, std::string_view sha256, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(cache, error);
  if (error) return;
  const fs::path target = cache / (std::string(sha256) + ".png");
  (void)platform::write_file_through(target, cache / (std::string(sha256) + ".tmp"), bytes, 0644);
  // Prune whether or not the write went through: the 128 newest pictures stay.
  std::vector<std::pair<fs::file_time_type, fs::path>> pictures;
  for (fs::directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".png") continue;
    std::error_code stat_error;
    auto written = fs::last_write_time(it->path(), stat_error);
    if (!stat_error) pictures.emplace_back(written, it->path());
  }
  if (pictures.size() <= kArtworkCacheLimit) return;
  std::stable_sort(pictures.begin(), pictures.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorted oldest first, so with 130 pictures and a limit of 128 the first 2 go. The early return
  // above keeps the unsigned subtraction from wrapping.
  for (std::size_t i = 0; i < pictures.size() - kArtworkCacheLimit; ++i) {
    std::error_code ignored;
    fs::remove(pictures[i].second, ignored);
  }
}

// The arguments are taken by value because the coroutine can resume after the caller's own objects
// are gone. download_limit covers the download alone; decoding and storing come after the race.
asio::awaitable<std::optional<RgbaImage>> load_artwork(RemoteApi api, std::optional<fs::path> cache,
                                                       api_types::GameArtwork artwork,
                                                       std::chrono::nanoseconds download_limit) {
  if (auto cached = read_cached_artwork(artwork, cache)) co_return cached;
  auto path = api_types::format_artwork_key(artwork);
  if (!path || !api.client) co_return std::nullopt;  // an invalid descriptor: nothing is asked
  asio::steady_timer limit(co_await asio::this_coro::executor, download_limit);
  auto downloading = download_artwork(api, *path, artwork);
  auto expiry = limit.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(downloading), std::move(expiry));
  auto outcome = co_await std::move(raced);
  // Index 0 is the download, the first argument of first_of; another index means that the timer
  // ended first.
  if (outcome.index() != 0) co_return std::nullopt;
  auto bytes = std::get<0>(std::move(outcome));
  if (!bytes) co_return std::nullopt;
  auto image = decode_artwork(
      artwork, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!image) co_return std::nullopt;  // nothing unverified or undecodable is kept
  if (cache) store_artwork(*cache, artwork.sha256, *bytes);
  co_return image;
}

}  // namespace quorvan::client_core
