/*
 * Builds location index images byte by byte and checks how they are loaded, searched and reported.
 * The writers lay out the two formats, QVNGEO01 and QVNGEO02, and the resulting bytes go to the
 * loader with a SHA-256 pin and an explicit clock value. Loader tests change one property at a
 * time and compare the error text, which tells which check refused the image. Lookup tests then
 * query loaded indexes by address, and the last tests cover the status line and the shared
 * process-wide state. A raw image must outlive the index loaded from it, because the index points
 * into those bytes.
 */
#include "v1_data_plane/routing/location_index.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "testing/required.hpp"
#include "v1_data_plane/routing/location_index_state.hpp"

namespace quorvan::v1_data_plane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Time is passed in rather than read, so the one-second age limits below can be tested exactly.
constexpr std::uint64_t kNow = 1'800'000'000;

// Writes the low byte first and drops whatever lies above `size` bytes. Size 3 gives the 24-bit
// slots: 0xFFFFFF becomes FF FF FF.
void put_le(Bytes& b, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the exact bit pattern, so NaN and negative zero reach the loader unchanged.
void put_point(Bytes& b, float lat, float lon) {
  put_le(b, std::bit_cast<std::uint32_t>(lat), 4);
  put_le(b, std::bit_cast<std::uint32_t>(lon), 4);
}

struct Point {
  float lat = 48.1f;
  float lon = 11.5f;
};

// Both ends belong to the range, so {6, 6} covers one address.
struct Range4 {
  std::uint32_t first, last;
  Point at;
};
struct Range6 {
  std::array<std::uint8_t, 16> first, last;
  Point at;
};

// The header takes 24 bytes: 8 of magic, 8 of release and two 4-byte counts. A v4 record then
// takes 16 bytes and a v6 record 40, each with its own point. Nothing is sorted or checked here,
// so tests can write overlapping or reversed ranges.
Bytes version1(std::uint64_t release, const std::vector<Range4>& v4,
               const std::vector<Range6>& v6) {
  Bytes b = {'Q', 'V', 'N', 'G', 'E', 'O', '0', '1'};
  put_le(b, release, 8);
  put_le(b, v4.size(), 4);
  put_le(b, v6.size(), 4);
  for (const auto& r : v4) {
    put_be32(b, r.first);
    put_be32(b, r.last);
    put_point(b, r.at.lat, r.at.lon);
  }
  for (const auto& r : v6) {
    b.insert(b.end(), r.first.begin(), r.first.end());
    b.insert(b.end(), r.last.begin(), r.last.end());
    put_point(b, r.at.lat, r.at.lon);
  }
  return b;
}

// A block has no end of its own: it runs until the next start in the same family, or to the end of
// the address space. `slot` indexes the coordinate table, and 0xFFFFFF marks a stretch without a
// location. For IPv6, `start` is the upper 64 bits of the address.
struct Block {
  std::uint64_t start;
  std::uint32_t slot;
};

// The header is 32 bytes, ending in a reserved word that must be zero to load. Points are shared
// through slots rather than repeated per range.
Bytes version2(std::uint64_t release, const std::vector<Point>& coordinates,
               const std::vector<Block>& v4, const std::vector<Block>& v6,
               std::uint32_t reserved = 0) {
  Bytes b = {'Q', 'V', 'N', 'G', 'E', 'O', '0', '2'};
  put_le(b, release, 8);
  put_le(b, coordinates.size(), 4);
  put_le(b, v4.size(), 4);
  put_le(b, v6.size(), 4);
  put_le(b, reserved, 4);
  for (const auto& p : coordinates) put_point(b, p.lat, p.lon);
  // Starts and slots are separate arrays, all starts of a family before its slots, so the order of
  // these four loops is the file layout. Interleaving them would shift each later field.
  for (const auto& blk : v4) put_le(b, blk.start, 4);
  for (const auto& blk : v4) put_le(b, blk.slot, 3);
  for (const auto& blk : v6) put_le(b, blk.start, 8);
  for (const auto& blk : v6) put_le(b, blk.slot, 3);
  return b;
}

// Gives 64 lowercase digits for the 32-byte digest, high nibble first.
std::string sha256_hex(const Bytes& b) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0x0F]);
  }
  return out;
}

// Gzip of `input`, or of `zeros` zero bytes streamed through in chunks when input is empty.
Bytes gzip(const Bytes& input, std::size_t zeros = 0) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // wrapper.
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out;
  std::array<std::uint8_t, 1 << 16> buffer{};
  // A real input is one chunk, fed in a single pass. Zeros reuse one 1 MiB chunk, so a large
  // expansion never has to be held in memory here.
  Bytes chunk = input.empty() ? Bytes(1 << 20, 0) : input;
  std::size_t remaining = input.empty() ? zeros : input.size();
  do {
    std::size_t n = std::min(remaining, chunk.size());
    remaining -= n;
    zs.next_in = chunk.data();
    zs.avail_in = static_cast<uInt>(n);
    // Z_FINISH may go only with the last chunk, since it closes the stream.
    int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer means deflate may still hold output, so it is called again until
    // some room is left over.
    do {
      zs.next_out = buffer.data();
      zs.avail_out = static_cast<uInt>(buffer.size());
      deflate(&zs, flush);
      out.insert(out.end(), buffer.begin(), buffer.end() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (remaining > 0);
  deflateEnd(&zs);
  return out;
}

// The pin is computed from the same bytes, so the hash check passes and the outcome comes from a
// later step.
std::string load_outcome(const Bytes& b, std::uint64_t now = kNow) {
  auto r = load_location_index(b, sha256_hex(b), now);
  return r ? std::string("ok") : r.error().message;
}

// The smallest useful image is 58 bytes: a 32-byte header, one 8-byte point, a 7-byte v4 block and
// an 11-byte v6 block. The v6 block is empty, which is accepted because the v4 block has a point.
Bytes valid2(std::uint64_t release = kNow) {
  return version2(release, {{48.1f, 11.5f}}, {{0x0A000000, 0}}, {{0x20010db800000000, 0xFFFFFF}});
}

Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// `at` must lie inside the image. Offset 0 is the first magic letter and offset 7 the version
// digit.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(LocationIndex, LoadChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only the first two bytes are given and the rest are zero, so a6 < b6 < c6.
  const std::array<std::uint8_t, 16> a6{0x20, 0x01};
  const std::array<std::uint8_t, 16> b6{0x20, 0x02};
  const std::array<std::uint8_t, 16> c6{0x20, 0x03};
  struct Case {
    std::string name;
    Bytes bytes;
    std::uint64_t now;
    std::string outcome;
  };
  // Both age limits are inclusive: 8,035,200 seconds (93 days) back and 86,400 seconds ahead. With
  // the clock at the largest 64-bit value, adding a day to it would wrap round, yet a release of
  // that same value must load. A 23-byte image is one short of the smaller header, while 28 bytes
  // pass that check but not the 32 the second format needs. Negative zero counts as the zero
  // point.
  const std::vector<Case> cases = {
      {"v2", valid2(), kNow, "ok"},
      {"v1", version1(kNow, {{1, 5, {}}, {6, 6, {}}}, {{a6, b6, {}}, {c6, c6, {}}}), kNow, "ok"},
      {"93 days old", valid2(kNow - 8'035'200), kNow, "ok"},
      {"a second older", valid2(kNow - 8'035'201), kNow, "location index expired or future dated"},
      {"a day ahead", valid2(kNow + 86'400), kNow, "ok"},
      {"further ahead", valid2(kNow + 86'401), kNow, "location index expired or future dated"},
      {"clock at the end of time", valid2(std::numeric_limits<std::uint64_t>::max()),
       std::numeric_limits<std::uint64_t>::max(), "ok"},
      {"23 bytes", prefix(valid2(), 23), kNow, "location index size"},
      // The age is judged before the magic, and a bad magic is a version failure.
      {"bad magic, expired", with_byte(valid2(0), 0, 'X'), kNow,
       "location index expired or future dated"},
      {"bad magic", with_byte(valid2(), 0, 'X'), kNow, "location index version"},
      {"version 3", with_byte(valid2(), 7, '3'), kNow, "location index version"},
      {"v2 short header", prefix(valid2(), 28), kNow, "location index header"},
      {"v2 reserved", version2(kNow, {{1, 1}}, {{1, 0}}, {}, 1), kNow, "location index header"},
      {"v2 size off by one",
       [] {
         Bytes b = valid2();
         // The counts must account for the exact length, so one trailing byte (59 instead of 58)
         // is refused.
         b.push_back(0);
         return b;
       }(),
       kNow, "location index counts"},
      {"v2 no coordinates array", version2(kNow, {}, {{1, 0xFFFFFF}}, {}), kNow,
       "location index counts"},
      {"v2 no blocks", version2(kNow, {{1, 1}}, {}, {}), kNow, "location index counts"},
      {"v1 no ranges", version1(kNow, {}, {}), kNow, "location index counts"},
      {"v1 zero point", version1(kNow, {{1, 5, {0.0f, 0.0f}}}, {}), kNow,
       "location index range or coordinates"},
      {"v1 first above last", version1(kNow, {{5, 1, {}}}, {}), kNow,
       "location index range or coordinates"},
      {"v1 overlap", version1(kNow, {{1, 5, {}}, {5, 9, {}}}, {}), kNow,
       "location index range or coordinates"},
      {"v1 v6 out of order", version1(kNow, {}, {{b6, b6, {}}, {a6, a6, {}}}), kNow,
       "location index range or coordinates"},
      {"v1 v6 longitude", version1(kNow, {}, {{a6, a6, {10.0f, 180.5f}}}), kNow,
       "location index range or coordinates"},
      {"v2 zero point", version2(kNow, {{0.0f, 0.0f}}, {{1, 0}}, {}), kNow,
       "location index coordinates"},
      {"v2 negative zero", version2(kNow, {{-0.0f, 0.0f}}, {{1, 0}}, {}), kNow,
       "location index coordinates"},
      {"v2 latitude", version2(kNow, {{90.5f, 1.0f}}, {{1, 0}}, {}), kNow,
       "location index coordinates"},
      {"v2 edge point", version2(kNow, {{-90.0f, 180.0f}}, {{1, 0}}, {}), kNow, "ok"},
      {"v2 NaN", version2(kNow, {{nan, 1.0f}}, {{1, 0}}, {}), kNow, "location index coordinates"},
      {"v2 slot past coordinates", version2(kNow, {{1, 1}}, {{1, 1}}, {}), kNow,
       "location index range or slot"},
      {"v2 repeated start", version2(kNow, {{1, 1}}, {{1, 0}, {1, 0}}, {}), kNow,
       "location index range or slot"},
      {"v2 v6 falling start", version2(kNow, {{1, 1}}, {}, {{9, 0}, {3, 0}}), kNow,
       "location index range or slot"},
      {"v2 only empty slots", version2(kNow, {{1, 1}}, {{1, 0xFFFFFF}}, {{1, 0xFFFFFF}}), kNow,
       "location index has no coordinates"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_outcome(c.bytes, c.now), c.outcome) << c.name;
  }
}

// The pin is compared without regard to letter case but must have the full length, so 63 or 65
// digits fail. An empty image with its true digest passes this step and is refused for its size
// instead.
TEST(LocationIndex, PinnedDigest) {
  const Bytes b = valid2();
  std::string pinned = sha256_hex(b);
  std::string upper = pinned;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = pinned;
  // Changes the last digit whatever it was, so a comparison that stopped early would be caught.
  other[63] = other[63] == '0' ? '1' : '0';
  struct Case {
    Bytes bytes;
    std::string pinned;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {b, pinned, "ok"},
      {b, upper, "ok"},
      {b, other, "packaged location hash"},
      {b, pinned.substr(1), "packaged location hash"},
      {b, pinned + "0", "packaged location hash"},
      {{}, "", "packaged location hash"},
      {{}, sha256_hex({}), "location index size"},
  };
  for (const auto& c : cases) {
    auto r = load_location_index(c.bytes, c.pinned, kNow);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.outcome) << c.pinned;
  }
}

// The three counts follow header order. In the second format they are coordinates, v4 blocks and
// v6 blocks, here 2, 1 and 2.
TEST(LocationIndex, KeepsHeaderAndUsesRawBytesInPlace) {
  const Bytes b = version2(kNow - 5, {{1, 1}, {2, 2}}, {{1, 1}}, {{7, 0}, {9, 0xFFFFFF}});
  auto r = load_location_index(b, sha256_hex(b), kNow);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->release, kNow - 5);
  EXPECT_TRUE(r->second_format());
  EXPECT_EQ(r->first_count, 2u);
  EXPECT_EQ(r->second_count, 1u);
  EXPECT_EQ(r->third_count, 2u);
  // Raw input is not copied: the index views the caller's buffer, so `b` has to live as long as
  // `r`.
  EXPECT_EQ(r->bytes.data(), b.data());
  EXPECT_EQ(r->expanded, nullptr);
}

TEST(LocationIndex, GzipInputIsExpandedOnce) {
  const Bytes raw = version1(kNow, {{1, 2, {}}}, {});
  const Bytes packed = gzip(raw);
  // The pin covers the packaged (compressed) bytes, not the expansion.
  EXPECT_EQ(load_location_index(packed, sha256_hex(raw), kNow).error().message,
            "packaged location hash");
  auto r = load_location_index(packed, sha256_hex(packed), kNow);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_NE(r->expanded, nullptr);
  EXPECT_EQ(*r->expanded, raw);
  // For packed input the view points into the buffer the index holds itself, not into `packed`.
  EXPECT_EQ(r->bytes.data(), r->expanded->data());
  EXPECT_FALSE(r->second_format());

  // Removes the 8-byte gzip trailer and the last 4 bytes of compressed data. The pin is
  // recomputed, so the failure comes from inflating rather than hashing.
  Bytes cut(packed.begin(), packed.end() - 12);
  auto truncated = load_location_index(cut, sha256_hex(cut), kNow);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "gzip data ends early");

  Bytes corrupt = packed;
  // Byte 3 of a gzip header holds the flags, and the text expected below is zlib's own message for
  // it.
  corrupt[3] = 0xE0;  // reserved flag bits
  auto refused = load_location_index(corrupt, sha256_hex(corrupt), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown header flags set");
}

TEST(LocationIndex, ExpansionBound) {
  // At the bound the expansion is taken and then judged as an index (release 0 is long expired).
  {
    Bytes at_bound = gzip({}, kLocationIndexMaxBytes);
    EXPECT_EQ(load_outcome(at_bound), "location index expired or future dated");
  }
  // One byte more is refused for its size before the content is judged, so the message changes.
  Bytes past = gzip({}, kLocationIndexMaxBytes + 1);
  EXPECT_EQ(load_outcome(past), "expanded location index too large");
}

// Turns a lookup into text such as "10,20", or "none" when there is no answer. Coordinates are cut
// to whole numbers, so test points should be whole. A hit must also carry the fixed accuracy
// radius of 250.
std::string where(const DestinationLocationIndex& index, std::string_view address,
                  std::uint64_t now = kNow) {
  auto ip = api_types::parse_ip_address(address);
  quorvan::testing::required(ip, address);
  auto point = lookup_location(index, *ip, now);
  if (!point) return "none";
  EXPECT_EQ(point->accuracy_radius, 250.0f);
  return std::to_string(static_cast<int>(point->latitude)) + "," +
         std::to_string(static_cast<int>(point->longitude));
}

// The text must parse, as the result is dereferenced unchecked.
std::array<std::uint8_t, 16> v6(std::string_view text) {
  return api_types::parse_ip_address(text)->octets;
}

TEST(LocationIndex, LookupInBothFormats) {
  const Bytes second = version2(kNow, {{10, 20}, {30, 40}},
                                {{0x0A000000, 0}, {0x0A000100, 0xFFFFFF}, {0xC0000200, 1}},
                                {{0x20010db800000000, 1}, {0x20010db900000000, 0xFFFFFF}});
  // Ranges in this format have explicit ends, so gaps need no empty block.
  const Bytes first =
      version1(kNow, {{0x0A000000, 0x0A0000FF, {1, 2}}, {0xC0000200, 0xC00002FF, {3, 4}}},
               {{v6("2001:db8::"), v6("2001:db8::ffff"), {5, 6}}});
  auto two = load_location_index(second, sha256_hex(second), kNow);
  auto one = load_location_index(first, sha256_hex(first), kNow);
  ASSERT_TRUE(two && one);
  struct Case {
    const DestinationLocationIndex* index;
    std::string address;
    std::string point;
  };
  // IPv4-mapped addresses and those under 64:ff9b::/96 are looked up by their embedded IPv4
  // address, but 64:ff9b:1:: is treated as plain IPv6 and falls before the first block. The second
  // format ignores the lower 64 bits, so 2001:db8::ffff:1 still hits, while the first compares
  // whole addresses and misses at 2001:db8::1:0, one past its last.
  const std::vector<Case> cases = {
      {&*two, "9.255.255.255", "none"},
      {&*two, "10.0.0.0", "10,20"},
      {&*two, "10.0.0.200", "10,20"},
      {&*two, "10.0.1.1", "none"},
      {&*two, "192.0.2.1", "30,40"},
      {&*two, "255.255.255.255", "30,40"},
      {&*two, "::ffff:192.0.2.1", "30,40"},
      {&*two, "64:ff9b::192.0.2.1", "30,40"},
      {&*two, "64:ff9b:1::192.0.2.1", "none"},
      {&*two, "2001:db8::1", "30,40"},
      {&*two, "2001:db8::ffff:1", "30,40"},
      {&*two, "2001:db9::1", "none"},
      {&*two, "2000::", "none"},
      {&*one, "10.0.0.0", "1,2"},
      {&*one, "10.0.0.255", "1,2"},
      {&*one, "10.0.1.0", "none"},
      {&*one, "9.0.0.1", "none"},
      {&*one, "192.0.2.128", "3,4"},
      {&*one, "192.0.3.0", "none"},
      {&*one, "::ffff:10.0.0.1", "1,2"},
      {&*one, "2001:db8::1", "5,6"},
      {&*one, "2001:db8::1:0", "none"},
      {&*one, "::", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(where(*c.index, c.address), c.point) << c.address;
  }
  // An index that ages past its limit while running stops answering.
  EXPECT_EQ(where(*two, "10.0.0.1", kNow + 8'035'200), "10,20");
  // The same address answered one second earlier, so only the age differs.
  EXPECT_EQ(where(*two, "10.0.0.1", kNow + 8'035'201), "none");
}

TEST(LocationIndexState, StatusLines) {
  struct Case {
    Bytes bytes;
    bool pin;
    std::uint64_t now;
    std::string line;
  };
  // The line names the release and the format tag of a loaded index. Refusals share one line
  // whatever the reason; the last case is a single second past the age limit.
  const std::vector<Case> cases = {
      {{}, false, kNow, std::string(kLocationIndexUnavailableLine)},
      {valid2(42), true, 100, "DB-IP Lite: release 42 (QVNGEO02), low confidence geographic prior"},
      {version1(7, {{1, 1, {}}}, {}), true, 7,
       "DB-IP Lite: release 7 (QVNGEO01), low confidence geographic prior"},
      {valid2(42), false, 100, std::string(kLocationIndexUnavailableLine)},
      {valid2(42), true, 42 + 8'035'201, std::string(kLocationIndexUnavailableLine)},
  };
  for (const auto& c : cases) {
    std::string pinned = c.pin ? sha256_hex(c.bytes) : std::string(64, '0');
    LocationIndexState state = make_location_index_state(c.bytes, pinned, c.now);
    EXPECT_EQ(state.status_line, c.line);
    // Callers may test either field: the index is null exactly when the line says it is
    // unavailable.
    EXPECT_EQ(state.index != nullptr, c.line != kLocationIndexUnavailableLine) << c.line;
  }
}

TEST(LocationIndexState, ProcessStateIsOneValue) {
  // This build embeds no index, so the service runs network-only.
  EXPECT_TRUE(embedded_location_index_bytes().empty());
  // Sized before the threads start, so the elements never move and each thread writes only its
  // own, without a lock.
  std::vector<const LocationIndexState*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = &location_index_state(); });
  }
  // Joining first makes the threads' writes visible to the reads below.
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, &location_index_state());
  EXPECT_EQ(location_index_state().status_line, kLocationIndexUnavailableLine);
  EXPECT_EQ(location_index_state().index, nullptr);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
