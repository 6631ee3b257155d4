/*
 * Checks that integers are stored, loaded and appended least significant byte first, at widths of
 * two, four and eight bytes. Each table row pairs a value with its expected bytes, and a switch
 * turns the row's run-time width into the matching template instance of the shared check. A
 * separate check runs at compile time.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/little_endian.hpp"

namespace quorvan::base {
namespace {

// One word per width; every byte differs so a swapped or dropped byte shows.
struct Case {
  std::size_t width;
  std::uint64_t value;
  std::vector<std::uint8_t> bytes;  // least significant first
};

const Case kCases[] = {
    {2, 0x1234u, {0x34, 0x12}},
    {2, 0xFF01u, {0x01, 0xFF}},
    {4, 0x12345678u, {0x78, 0x56, 0x34, 0x12}},
    {4, 0xFEDCBA98u, {0x98, 0xBA, 0xDC, 0xFE}},
    {8, 0x0123456789ABCDEFull, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
    {8, 0xF0E1D2C3B4A59687ull, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}},
};

// The helpers serve constant tables too: a word read back from the middle of a stored one.
constexpr std::uint32_t middle_word() {
  // The value's lowest byte, 0x11, lands at index 0, so a load from index 2 takes 0x33, 0x44,
  // 0x55, 0x66 and gives 0x66554433.
  std::array<std::uint8_t, 8> bytes{};
  store_le<std::uint64_t>(bytes.data(), 0x8877665544332211ull);
  return load_le<std::uint32_t>(bytes.data() + 2);
}
static_assert(middle_word() == 0x66554433u);

template <class T>
void check_width(const Case& c) {
  const T value = static_cast<T>(c.value);

  // Ten bytes leave room for the widest word, eight bytes, with a guard byte on each side.
  std::array<std::uint8_t, 10> stored{};
  stored.fill(0xAA);
  store_le<T>(stored.data() + 1, value);
  EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 1, stored.begin() + 1 + sizeof(T)), c.bytes);
  // Nothing outside the word is touched.
  EXPECT_EQ(stored[0], 0xAA);
  EXPECT_EQ(stored[1 + sizeof(T)], 0xAA);

  EXPECT_EQ(load_le<T>(c.bytes.data()), value);
  // The same bytes are loaded through char, which may be signed: a byte such as 0xFE must not
  // spread its sign into the higher bytes.
  const std::string text(c.bytes.begin(), c.bytes.end());
  EXPECT_EQ(load_le<T>(text.data()), value);

  // Starts non-empty to show that appending keeps what is there.
  std::vector<std::uint8_t> appended = {0x5A};
  append_le<T>(appended, value);
  ASSERT_EQ(appended.size(), 1 + sizeof(T));
  EXPECT_EQ(appended.front(), 0x5A);
  EXPECT_EQ(std::vector<std::uint8_t>(appended.begin() + 1, appended.end()), c.bytes);

  std::string appended_text = "x";
  append_le<T>(appended_text, value);
  EXPECT_EQ(appended_text, "x" + text);

  std::vector<char> appended_chars;
  append_le<T>(appended_chars, value);
  EXPECT_EQ(std::string(appended_chars.begin(), appended_chars.end()), text);
}

TEST(LittleEndian, ByteOrderAndRoundTripAtEachWidth) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Must hold before the call below, which loads sizeof(T) bytes from the row and would run past
    // the end of a shorter one.
    ASSERT_EQ(c.bytes.size(), c.width);
    switch (c.width) {
      case 2:
        check_width<std::uint16_t>(c);
        break;
      case 4:
        check_width<std::uint32_t>(c);
        break;
      case 8:
        check_width<std::uint64_t>(c);
        break;
      default:
        FAIL() << "no width " << c.width;
    }
  }
}

}  // namespace
}  // namespace quorvan::base
