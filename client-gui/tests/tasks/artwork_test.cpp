/*
 * Checks how game artwork is decoded, cropped, downloaded and cached. Pictures are generated in
 * memory, described by their digest, dimensions and byte length, and served by a local fixture
 * backend under a path that contains the digest. Tests that count requests tell a cache hit from a
 * download by that count, and look into the cache folder to see what was kept. The decoding tests
 * need no backend and hand the bytes over directly.
 */
#include "client_core/games/artwork.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <fstream>

#include "base/hex.hpp"
#include "client_gui/widgets/png_writer.hpp"
#include "platform/security/crypto.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using testing::FixtureBackend;
using testing::FixtureResponse;

FixtureResponse ok(std::string body) {
  FixtureResponse r;
  r.body = std::move(body);
  return r;
}

// A side x side picture whose pixels inside the box are opaque and name their own column and
// row in red and green; the rest is transparent.
std::string picture(std::uint32_t side, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                    std::uint32_t y1) {
  // The vector starts as zeros, so a pixel outside the box has alpha 0. Both ends of the box are
  // inclusive: 10 to 49 is 40 columns, and a start beyond its end draws nothing.
  std::vector<std::uint8_t> rgba(side * side * 4, 0);
  for (std::uint32_t y = y0; y <= y1; ++y) {
    for (std::uint32_t x = x0; x <= x1; ++x) {
      auto* p = &rgba[(y * side + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[3] = 255;
    }
  }
  auto png = encode_rgba_png(side, side, rgba);
  return std::string(png->begin(), png->end());
}

// The digest and the length are those of the encoded file, not of its pixels, so a change to any
// byte of the PNG no longer fits the descriptor.
api_types::GameArtwork describe(const std::string& png, std::uint32_t side) {
  auto digest = platform::sha256(png);
  return {base::hex_encode(digest), side, side, png.size(), 0};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Artwork, TheCropIsANearSquareOfTheVisibleContent) {
  const auto png = picture(64, 10, 49, 20, 39);  // 40 x 20 of content
  auto image = cc::decode_artwork(describe(png, 64), bytes_of(png));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 23u);
  ASSERT_EQ(image->height, 23u);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &image->rgba[(y * 23 + x) * 4];
    return std::pair<int, int>{p[0], p[1]};
  };
  // The crop begins at column 18 and row 19 of the source, so its pixel (0, 0) would come from
  // (18, 19). Content starts at row 20, which is why green reads 20.
  EXPECT_EQ(at(0, 0), (std::pair{18, 20}));    // row 19 repeats the first content row
  // Column 18 + 22 = 40 and row 19 + 1 = 20: the right edge of the crop lies well inside the
  // content, which runs on to column 49.
  EXPECT_EQ(at(22, 1), (std::pair{40, 20}));
  EXPECT_EQ(at(5, 21), (std::pair{23, 39}));   // rows 40 and 41 repeat the last one
  EXPECT_EQ(at(5, 22), (std::pair{23, 39}));

  // The start 1 lies beyond the end 0 on both axes, so neither loop runs and the picture stays
  // transparent.
  const auto clear = picture(64, 1, 0, 1, 0);  // nothing opaque
  EXPECT_FALSE(cc::decode_artwork(describe(clear, 64), bytes_of(clear)));
  // Another size than the descriptor's.
  auto wrong = describe(png, 64);
  // Digest and byte length still fit the file, which leaves the dimensions as the reason for the
  // refusal.
  wrong.width = wrong.height = 65;
  EXPECT_FALSE(cc::decode_artwork(wrong, bytes_of(png)));
}

TEST(Artwork, ThePngReaderRefusesPicturesBeyondItsBounds) {
  // Widening the first factor makes the product a size_t before it is multiplied further. The byte
  // value 200 is arbitrary, as only the dimensions matter here.
  auto decoded = [](std::uint32_t w, std::uint32_t h) {
    auto png = encode_rgba_png(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200));
    return cc::decode_png_rgba(*png);
  };
  // 256 is the largest side accepted; 257 is refused as a width and as a height, even when the
  // other side is a single pixel.
  ASSERT_TRUE(decoded(256, 2));
  EXPECT_EQ(decoded(256, 2)->rgba.size(), 256u * 2 * 4);
  EXPECT_FALSE(decoded(257, 1));
  EXPECT_FALSE(decoded(1, 257));
  auto png = *encode_rgba_png(8, 8, std::vector<std::uint8_t>(256, 1));
  // A PNG ends with a 12-byte end chunk, so taking 20 bytes removes that chunk and the last 8
  // bytes of the one before it.
  png.resize(png.size() - 20);  // cut inside the picture's data
  EXPECT_FALSE(cc::decode_png_rgba(png));
  // A tight decoder budget refuses what would fit the size bounds.
  auto square = *encode_rgba_png(64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 9));
  // The decoded pixels alone take 64 x 64 x 4 = 16384 bytes, twice the 8192 allowed here, while a
  // side of 64 is far below 256.
  EXPECT_FALSE(cc::decode_png_rgba(square, {256, 256, 8 * 1024}));
}

TEST(Artwork, APalettePictureKeepsItsTransparency) {
  // 4 x 4, palette red and green, red half transparent; pixels alternate red, green.
  const std::vector<std::uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x03, 0x00, 0x00, 0x00, 0x9e,
      0x2f, 0x6e, 0x4c, 0x00, 0x00, 0x00, 0x06, 0x50, 0x4c, 0x54, 0x45, 0xff, 0x00, 0x00, 0x00,
      0xff, 0x00, 0xd2, 0x87, 0xef, 0x71, 0x00, 0x00, 0x00, 0x01, 0x74, 0x52, 0x4e, 0x53, 0x80,
      0xad, 0x5e, 0x5b, 0x46, 0x00, 0x00, 0x00, 0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63,
      0x60, 0x60, 0x04, 0x42, 0x54, 0x02, 0x00, 0x00, 0x60, 0x00, 0x09, 0x9b, 0x3b, 0x33, 0x83,
      0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto image = cc::decode_png_rgba(png);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->rgba.size(), 4u * 4 * 4);
  // Two pixels of four bytes each: the red one keeps its alpha of 128 and the green one comes out
  // opaque. A decoder that dropped the palette's transparency would give 255 for both.
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 8),
            (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 255, 0, 255}));
}

TEST(Artwork, ADownloadIsVerifiedCachedAndPruned) {
  testing::TemporaryDirectory folder;
  const auto cache = folder.path() / "game-art";
  FixtureBackend backend;
  const auto good = picture(32, 0, 31, 0, 31);
  const auto art = describe(good, 32);
  // Only the left half is opaque, so this file differs from the first one and gets a digest and a
  // route of its own.
  const auto other = picture(32, 0, 15, 0, 31);
  const auto bad_art = describe(other, 32);
  auto bad = other;  // one byte changed: not the bytes the descriptor names
  // Flipping one bit leaves the length as described, so the digest is what has to catch the
  // change.
  bad[bad.size() - 5] = static_cast<char>(bad[bad.size() - 5] ^ 1);
  int asked = 0;
  backend.route("GET", "/v1/game-art/" + art.sha256 + ".png", [&](const auto&) {
    ++asked;
    return ok(good);
  });
  backend.route("GET", "/v1/game-art/" + bad_art.sha256 + ".png", [&](const auto&) {
    return ok(bad);
  });
  cc::RemoteApi api{
      *route_rules::parse_api_url("https://127.0.0.1:" + std::to_string(backend.port()) + "/"),
      std::make_shared<backend_client::Client>(
          backend_client::Endpoint{"127.0.0.1", backend.port(), backend.ca_pem()})};
  // Older pictures and a leftover temporary file already in the cache.
  std::filesystem::create_directories(cache);
  // File 1000 is dated 200 hours back and each later one an hour less, down to 71 hours for 1129.
  // Pruning by age therefore has one definite order, whatever order the directory lists them in.
  for (int i = 0; i < 130; ++i) {
    std::ofstream(cache / (std::to_string(1000 + i) + ".png")) << "old";
    std::filesystem::last_write_time(cache / (std::to_string(1000 + i) + ".png"),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(200 - i));
  }
  std::ofstream(cache / "left.tmp") << "x";

  auto image = testing::run_coroutine(cc::load_artwork(api, cache, art));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(std::filesystem::exists(cache / (art.sha256 + ".png")));
  EXPECT_TRUE(std::filesystem::exists(cache / "left.tmp"));
  EXPECT_FALSE(std::filesystem::exists(cache / "1000.png"));  // the oldest went
  EXPECT_FALSE(std::filesystem::exists(cache / "1002.png"));
  EXPECT_TRUE(std::filesystem::exists(cache / "1003.png"));
  std::size_t pngs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cache)) {
    pngs += entry.path().extension() == ".png";
  }
  // 130 old pictures and the new one make 131; removing the three oldest, 1000 to 1002, leaves
  // 128. The temporary file is neither counted nor removed.
  EXPECT_EQ(pngs, 128u);

  // From the cache: nothing is asked.
  ASSERT_TRUE(testing::run_coroutine(cc::load_artwork(api, cache, art)));
  EXPECT_EQ(asked, 1);

  // Bytes that are not the named picture are dropped, never kept.
  EXPECT_FALSE(testing::run_coroutine(cc::load_artwork(api, cache, bad_art)));
  EXPECT_FALSE(std::filesystem::exists(cache / (bad_art.sha256 + ".png")));
  // load_artwork above shows only that nothing came back; calling the download step directly shows
  // which check refused the bytes.
  auto refused = testing::run_coroutine(
      cc::download_artwork(api, "v1/game-art/" + bad_art.sha256 + ".png", bad_art));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "artwork hash mismatch");
}

TEST(Artwork, ABrokenCacheFileIsReplacedAndNoFolderOrABadDescriptorKeepsNothing) {
  testing::TemporaryDirectory folder;
  const auto cache = folder.path() / "game-art";
  FixtureBackend backend;
  const auto good = picture(32, 0, 31, 0, 31);
  const auto art = describe(good, 32);
  int asked = 0;
  backend.route("GET", "/v1/game-art/" + art.sha256 + ".png", [&](const auto&) {
    ++asked;
    return ok(good);
  });
  cc::RemoteApi api{
      *route_rules::parse_api_url("https://127.0.0.1:" + std::to_string(backend.port()) + "/"),
      std::make_shared<backend_client::Client>(
          backend_client::Endpoint{"127.0.0.1", backend.port(), backend.ca_pem()})};
  // A cache file that is not the named picture is passed over and replaced by a download.
  std::filesystem::create_directories(cache);
  const auto file = cache / (art.sha256 + ".png");
  // The name is the right digest but the content is not, so a cache that went by name alone would
  // return this text as a picture.
  std::ofstream(file) << "not the picture";
  ASSERT_TRUE(testing::run_coroutine(cc::load_artwork(api, cache, art)));
  EXPECT_EQ(asked, 1);
  // The length of the served picture shows that the download took the place of the broken file and
  // was not just returned to the caller.
  EXPECT_EQ(std::filesystem::file_size(file), good.size());
  // Reading the cached copy leaves its last-write time alone.
  const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::hours(5);
  std::filesystem::last_write_time(file, written);
  ASSERT_TRUE(testing::run_coroutine(cc::load_artwork(api, cache, art)));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);

  // Without a cache folder every fetch downloads and nothing is written.
  ASSERT_TRUE(testing::run_coroutine(cc::load_artwork(api, std::nullopt, art)));
  ASSERT_TRUE(testing::run_coroutine(cc::load_artwork(api, std::nullopt, art)));
  // One download replaced the broken file, the cached read added none, and the two calls without a
  // folder added one each.
  EXPECT_EQ(asked, 3);

  // A digest in upper case is no descriptor: nothing is asked.
  auto upper = art;
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(testing::run_coroutine(cc::load_artwork(api, folder.path() / "other", upper)));
  EXPECT_EQ(asked, 3);
  // The refusal comes before the cache is set up, so not even the folder is created.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "other"));
}

TEST(Artwork, ABodyBeyondTheDescriptorOrAFailedStatusGivesNothing) {
  FixtureBackend backend;
  const auto good = picture(32, 0, 31, 0, 31);
  auto art = describe(good, 32);
  backend.route("GET", "/v1/game-art/" + art.sha256 + ".png", [&](const auto&) {
    // A chunked reply carries no Content-Length, so the extra byte shows up only while the body is
    // being read. The limit has to hold there, not just against a length announced in the headers.
    FixtureResponse r = ok(good + "x");
    r.chunked = true;
    return r;
  });
  cc::RemoteApi api{
      *route_rules::parse_api_url("https://127.0.0.1:" + std::to_string(backend.port()) + "/"),
      std::make_shared<backend_client::Client>(
          backend_client::Endpoint{"127.0.0.1", backend.port(), backend.ca_pem()})};
  const std::string path = "v1/game-art/" + art.sha256 + ".png";
  auto over = testing::run_coroutine(cc::download_artwork(api, path, art));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "artwork exceeds descriptor");
  // No route was registered under this name, so the descriptor is valid and the failure comes from
  // the backend's answer.
  auto missing = testing::run_coroutine(cc::download_artwork(api, "v1/game-art/none.png", art));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "artwork unavailable");
  // An invalid descriptor asks nothing.
  auto upper = art;
  upper.sha256[0] = 'A';
  // Comparing the backend's total before and after covers a request to any path, not just to the
  // picture's route.
  const auto served = backend.requests_served();
  EXPECT_FALSE(testing::run_coroutine(cc::load_artwork(api, std::nullopt, upper)));
  EXPECT_EQ(backend.requests_served(), served);
}

}  // namespace
}  // namespace quorvan::client_gui
