#include "v1_data_plane/routing/location_index.hpp"

#include <zlib.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/little_endian.hpp"
#include "base/try.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::load_le;

constexpr std::size_t kGzipWorkingBuffer = 32 * 1024;
constexpr std::uint32_t kNoSlot = 0xFFFFFF;

std::uint32_t le24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16;
}
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
float lef32(const std::uint8_t* p) {
  return std::bit_cast<float>(load_le<std::uint32_t>(p));
}

bool valid_coordinate(const std::uint8_t* p) {
  float lat = lef32(p);
  float lon = lef32(p + 4);
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  if (std::fabs(lat) > 90.0f || std::fabs(lon) > 180.0f) return false;
  // Negative zero compares equal to zero, so it is refused too.
  return !(lat == 0.0f && lon == 0.0f);
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

base::Status check_integrity(std::span<const std::uint8_t> packaged, std::string_view pinned) {
  if (packaged.size() > kLocationIndexMaxBytes || pinned.size() != 64) {
    return base::fail("packaged location hash");
  }
  const platform::Sha256Digest digest = platform::sha256(packaged);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    if (lower_ascii(pinned[2 * i]) != kHex[digest[i] >> 4] ||
        lower_ascii(pinned[2 * i + 1]) != kHex[digest[i] & 0x0F]) {
      return base::fail("packaged location hash");
    }
  }
  return {};
}

// Gzip members back to back are one stream (RFC 1952); output stops one byte past the limit.
base::Result<std::vector<std::uint8_t>> expand_gzip(std::span<const std::uint8_t> packaged) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::fail("gzip decoder unavailable");
  zs.next_in = const_cast<Bytef*>(packaged.data());  // zlib does not write its input
  zs.avail_in = static_cast<uInt>(packaged.size());
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, kGzipWorkingBuffer> buffer{};
  std::string failure;
  for (;;) {
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = buffer.size() - zs.avail_out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
    if (out.size() > kLocationIndexMaxBytes) {
      failure = "expanded location index too large";
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) {
        failure = "gzip decoder reset failed";
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      failure = "gzip data ends early";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = zs.msg != nullptr ? zs.msg : "gzip data invalid";
      break;
    }
  }
  inflateEnd(&zs);
  if (!failure.empty()) return base::fail(std::move(failure));
  return out;
}

base::Status check_version1(const DestinationLocationIndex& index) {
  const std::uint8_t* p = index.bytes.data() + 24;
  bool have_previous = false;
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < index.first_count; ++i, p += 16) {
    std::uint32_t first = be32(p);
    std::uint32_t last = be32(p + 4);
    if (first > last || (have_previous && first <= previous) || !valid_coordinate(p + 8)) {
      return base::fail("location index range or coordinates");
    }
    previous = last;
    have_previous = true;
  }
  const std::uint8_t* previous_v6 = nullptr;
  for (std::uint32_t i = 0; i < index.second_count; ++i, p += 40) {
    // Network byte order compares as an unsigned 128-bit number under memcmp.
    if (std::memcmp(p, p + 16, 16) > 0 ||
        (previous_v6 != nullptr && std::memcmp(p, previous_v6, 16) <= 0) ||
        !valid_coordinate(p + 32)) {
      return base::fail("location index range or coordinates");
    }
    previous_v6 = p + 16;
  }
  return {};
}

base::Status check_version2(const DestinationLocationIndex& index, bool& any_slot) {
  const std::uint32_t coordinates = index.first_count;
  const std::uint8_t* p = index.bytes.data() + 32;
  for (std::uint32_t i = 0; i < coordinates; ++i, p += 8) {
    if (!valid_coordinate(p)) return base::fail("location index coordinates");
  }
  auto slot_ok = [&](std::uint32_t slot) {
    if (slot == kNoSlot) return true;
    any_slot = true;
    return slot < coordinates;
  };
  const std::uint8_t* starts4 = p;
  const std::uint8_t* slots4 = starts4 + 4 * static_cast<std::size_t>(index.second_count);
  for (std::uint32_t i = 0; i < index.second_count; ++i) {
    if ((i > 0 && load_le<std::uint32_t>(starts4 + 4 * i) <=
                      load_le<std::uint32_t>(starts4 + 4 * (i - 1))) ||
        !slot_ok(le24(slots4 + 3 * static_cast<std::size_t>(i)))) {
      return base::fail("location index range or slot");
    }
  }
  const std::uint8_t* starts6 = slots4 + 3 * static_cast<std::size_t>(index.second_count);
  const std::uint8_t* slots6 = starts6 + 8 * static_cast<std::size_t>(index.third_count);
  for (std::uint32_t i = 0; i < index.third_count; ++i) {
    if ((i > 0 && load_le<std::uint64_t>(starts6 + 8 * static_cast<std::size_t>(i)) <=
                      load_le<std::uint64_t>(starts6 + 8 * static_cast<std::size_t>(i - 1))) ||
        !slot_ok(le24(slots6 + 3 * static_cast<std::size_t>(i)))) {
      return base::fail("location index range or slot");
    }
  }
  return {};
}

base::Status parse_location_index(DestinationLocationIndex& index, std::uint64_t now) {
  std::span<const std::uint8_t> b = index.bytes;
  if (b.size() < 24 || b.size() > kLocationIndexMaxBytes) return base::fail("location index size");
  index.release = load_le<std::uint64_t>(b.data() + 8);
  std::uint64_t latest =
      now > std::numeric_limits<std::uint64_t>::max() - kLocationIndexFutureSkewSeconds
          ? std::numeric_limits<std::uint64_t>::max()
          : now + kLocationIndexFutureSkewSeconds;
  std::uint64_t age = now > index.release ? now - index.release : 0;
  if (index.release > latest || age > kLocationIndexMaxAgeSeconds) {
    return base::fail("location index expired or future dated");
  }
  if (std::memcmp(b.data(), "QVNGEO0", 7) != 0 || (b[7] != '1' && b[7] != '2')) {
    return base::fail("location index version");
  }
  index.version = b[7] == '1' ? 1 : 2;
  index.first_count = load_le<std::uint32_t>(b.data() + 16);
  index.second_count = load_le<std::uint32_t>(b.data() + 20);
  if (index.version == 1) {
    std::uint64_t entries = std::uint64_t{index.first_count} + index.second_count;
    std::uint64_t expected =
        24 + 16 * std::uint64_t{index.first_count} + 40 * std::uint64_t{index.second_count};
    if (entries < 1 || entries > 10'000'000 || expected != b.size()) {
      return base::fail("location index counts");
    }
    return check_version1(index);
  }
  if (b.size() < 32 || load_le<std::uint32_t>(b.data() + 28) != 0)
    return base::fail("location index header");
  index.third_count = load_le<std::uint32_t>(b.data() + 24);
  std::uint64_t blocks = std::uint64_t{index.second_count} + index.third_count;
  std::uint64_t expected = 32 + 8 * std::uint64_t{index.first_count} +
                           7 * std::uint64_t{index.second_count} +
                           11 * std::uint64_t{index.third_count};
  if (index.first_count < 1 || index.first_count > 16'777'214 || blocks < 1 ||
      blocks > 20'000'000 || expected != b.size()) {
    return base::fail("location index counts");
  }
  bool any_slot = false;
  if (auto st = check_version2(index, any_slot); !st) return st;
  if (!any_slot) return base::fail("location index has no coordinates");
  return {};
}

std::uint64_t be64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4);
}

constexpr float kAccuracyRadius = 250.0f;

GeoPoint point_at(const std::uint8_t* p) {
  return {lef32(p), lef32(p + 4), kAccuracyRadius};
}

// Version 1: the range holding the address, by binary search over records of `size` bytes whose
// first and last addresses are `width` bytes in network order.
std::optional<GeoPoint> find_range(const std::uint8_t* table, std::uint32_t count, std::size_t size,
                                   std::size_t width, const std::uint8_t* address) {
  std::size_t low = 0;
  std::size_t high = count;
  while (low < high) {
    std::size_t mid = low + (high - low) / 2;
    const std::uint8_t* record = table + mid * size;
    if (std::memcmp(address, record, width) < 0) {
      high = mid;
    } else if (std::memcmp(address, record + width, width) <= 0) {
      return point_at(record + 2 * width);
    } else {
      low = mid + 1;
    }
  }
  return std::nullopt;
}

// Version 2: the slot of the last block starting at or below the key.
std::optional<GeoPoint> find_block(const DestinationLocationIndex& index,
                                   const std::uint8_t* starts, const std::uint8_t* slots,
                                   std::uint32_t count, std::size_t width, std::uint64_t key) {
  auto start_at = [&](std::size_t i) {
    return width == 4 ? std::uint64_t{load_le<std::uint32_t>(starts + 4 * i)}
                      : load_le<std::uint64_t>(starts + 8 * i);
  };
  std::size_t low = 0;  // count of starts <= key, found in [low, high]
  std::size_t high = count;
  while (low < high) {
    std::size_t mid = low + (high - low) / 2;
    if (start_at(mid) <= key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0) return std::nullopt;
  std::uint32_t slot = le24(slots + 3 * (low - 1));
  if (slot == kNoSlot) return std::nullopt;
  return point_at(index.bytes.data() + 32 + 8 * static_cast<std::size_t>(slot));
}

}  // namespace

std::optional<GeoPoint> lookup_location(const DestinationLocationIndex& index,
                                        const api_types::IpAddress& address,
                                        std::uint64_t now_unix_seconds) {
  std::uint64_t age = now_unix_seconds > index.release ? now_unix_seconds - index.release : 0;
  if (age > kLocationIndexMaxAgeSeconds || index.bytes.empty()) return std::nullopt;

  const std::uint8_t* a = address.octets.data();
  bool v6 = address.v6;
  if (v6) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) {
      a += 12;
      v6 = false;
    }
  }

  const std::uint8_t* base = index.bytes.data();
  if (index.version == 1) {
    const std::uint8_t* v4_table = base + 24;
    if (!v6) return find_range(v4_table, index.first_count, 16, 4, a);
    return find_range(v4_table + 16 * std::size_t{index.first_count}, index.second_count, 40, 16,
                      a);
  }
  const std::uint8_t* starts4 = base + 32 + 8 * std::size_t{index.first_count};
  const std::uint8_t* slots4 = starts4 + 4 * std::size_t{index.second_count};
  if (!v6) return find_block(index, starts4, slots4, index.second_count, 4, be32(a));
  const std::uint8_t* starts6 = slots4 + 3 * std::size_t{index.second_count};
  const std::uint8_t* slots6 = starts6 + 8 * std::size_t{index.third_count};
  return find_block(index, starts6, slots6, index.third_count, 8, be64(a));
}

base::Result<DestinationLocationIndex> load_location_index(std::span<const std::uint8_t> packaged,
                                                           std::string_view pinned_digest,
                                                           std::uint64_t now_unix_seconds) {
  if (auto st = check_integrity(packaged, pinned_digest); !st) return base::fail(st.error());
  DestinationLocationIndex index;
  if (packaged.size() >= 2 && packaged[0] == 0x1F && packaged[1] == 0x8B) {
    auto expanded = expand_gzip(packaged);
    QUORVAN_TRY(expanded);
    index.expanded = std::make_shared<const std::vector<std::uint8_t>>(std::move(*expanded));
    index.bytes = *index.expanded;
  } else {
    index.bytes = packaged;
  }
  if (auto st = parse_location_index(index, now_unix_seconds); !st) return base::fail(st.error());
  return index;
}

}  // namespace quorvan::v1_data_plane
