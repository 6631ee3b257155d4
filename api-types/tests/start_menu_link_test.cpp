/*
 * Builds a start menu link for an install folder and takes its bytes apart again with `parse`,
 * which walks header, item list, link info and strings by their stored sizes. `parse` checks the
 * fixed fields on its way, so a test that calls it checks layout and content together. The last
 * test covers folders for which no link is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_types/start_menu_link.hpp"

namespace quorvan::api_types {
namespace {

// Reads `width` bytes, lowest first: the bytes 7B 00 give 0x7B, which is 123. `at` throws past the
// end, so a short link fails the test instead of reading outside the string. The result holds 32
// bits, so `width` is at most 4.
std::uint32_t le(const std::string& b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b.at(at + i))) << (8 * i);
  }
  return v;
}

struct Item {
  std::uint8_t type;
  std::uint16_t attributes;
  std::string name;
  std::size_t size;
};

// Reads the link back the way a shell would: header, items, link info, the three strings.
struct Parsed {
  std::vector<Item> items;  // the file-system items after the computer and drive items
  char drive = 0;
  std::string local_path;
  std::vector<std::string> strings;
  std::size_t end = 0;
};

// The checks in here are EXPECT, as GoogleTest's ASSERT macros need a function that returns void;
// a wrong field therefore does not stop the walk.
Parsed parse(const std::string& b) {
  Parsed p;
  EXPECT_EQ(le(b, 0, 4), 0x4Cu);
  EXPECT_EQ(b.substr(4, 16), std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00"
                                         "\x00\x46",
                                         16));
  EXPECT_EQ(le(b, 20, 4), 0xD7u);
  EXPECT_EQ(le(b, 24, 4), 0x20u);
  EXPECT_EQ(le(b, 60, 4), 1u);
  // The list length leaves out its own two bytes at 76 but counts the two-byte zero that ends the
  // list, hence the check against 78 + `list` after the loop.
  const std::size_t list = le(b, 76, 2);
  std::size_t at = 78;
  EXPECT_EQ(le(b, at, 2), 20u);
  EXPECT_EQ(b.substr(at + 2, 2), "\x1F\x50");
  at += 20;
  EXPECT_EQ(le(b, at, 2), 25u);
  p.drive = b.at(at + 3);
  EXPECT_EQ(b.substr(at + 4, 2), ":\\");
  EXPECT_EQ(b.substr(at + 6, 19), std::string(19, '\0'));
  at += 25;
  while (le(b, at, 2) != 0) {
    const std::size_t size = le(b, at, 2);
    // Braces evaluate in order, so `le` throws on a cut item before the name is read from the raw
    // pointer.
    Item item{static_cast<std::uint8_t>(b.at(at + 2)),
              static_cast<std::uint16_t>(le(b, at + 12, 2)), std::string(b.c_str() + at + 14),
              size};
    EXPECT_EQ(size % 2, 0u) << item.name;
    p.items.push_back(item);
    at += size;
  }
  at += 2;
  EXPECT_EQ(at, 78 + list);
  const std::size_t info = le(b, at, 4);
  EXPECT_EQ(le(b, at + 4, 4), 0x1Cu);
  EXPECT_EQ(le(b, at + 16, 4), 0x2Du);
  // The path starts at 45, so `info - 1` is the offset of the path's own closing zero: for a path
  // of 36 bytes, `info` is 82 and this field 81.
  EXPECT_EQ(le(b, at + 24, 4), info - 1);
  EXPECT_EQ(le(b, at + 32, 4), 3u);
  p.local_path = std::string(b.c_str() + at + 45);
  EXPECT_EQ(info, 46 + p.local_path.size());
  at += info;
  for (int s = 0; s < 3; ++s) {
    // The count is in characters of two bytes each; the high byte is zero because the texts
    // checked here are ASCII.
    const std::size_t n = le(b, at, 2);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += b.at(at + 2 + 2 * i);
      EXPECT_EQ(b.at(at + 3 + 2 * i), '\0');
    }
    p.strings.push_back(text);
    at += 2 + 2 * n;
  }
  EXPECT_EQ(le(b, at, 4), 0u);
  p.end = at + 4;
  return p;
}

TEST(StartMenuLink, StartsTheLauncherFromTheInstallFolder) {
  const std::string folder = "C:\\Program Files\\Quorvan";
  auto bytes = build_start_menu_link(folder);
  ASSERT_TRUE(bytes.has_value());
  const auto p = parse(*bytes);
  EXPECT_EQ(p.end, bytes->size());
  EXPECT_EQ(p.drive, 'C');
  ASSERT_EQ(p.items.size(), 3u);
  // Odd-length names: one zero byte after each and no padding.
  const Item expected[] = {{0x31, 0x10, "Program Files", 2 + 12 + 13 + 1},
                           {0x31, 0x10, "Quorvan", 2 + 12 + 7 + 1},
                           {0x32, 0x20, "Quorvan.exe", 2 + 12 + 11 + 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.items[i].type, expected[i].type);
    EXPECT_EQ(p.items[i].attributes, expected[i].attributes);
    EXPECT_EQ(p.items[i].name, expected[i].name);
    EXPECT_EQ(p.items[i].size, expected[i].size);
  }
  EXPECT_EQ(p.local_path, folder + "\\Quorvan.exe");
  EXPECT_EQ(p.strings, (std::vector<std::string>{"Quorvan", folder, folder + "\\Quorvan.exe"}));
  EXPECT_EQ(build_start_menu_link(folder), bytes);
}

TEST(StartMenuLink, TheProgramFilesInstallGivesItsKnownSize) {
  auto bytes = build_start_menu_link("C:\\Program Files\\Quorvan");
  ASSERT_TRUE(bytes.has_value());
  // The list is 20 + 25 + 28 + 22 + 26 + 2 = 123 bytes. The whole is 78 + 123, link info of 82,
  // strings of 16, 50 and 74, and 4 closing bytes: 427.
  EXPECT_EQ(bytes->size(), 427u);
  EXPECT_EQ(bytes->substr(0, 4), std::string("\x4C\0\0\0", 4));
  EXPECT_EQ(le(*bytes, 76, 2), 123u);
}

TEST(StartMenuLink, AnEvenNameIsPaddedAndALowerCaseDriveKeptInItsText) {
  auto bytes = build_start_menu_link("d:\\Apps\\Quorvan");
  ASSERT_TRUE(bytes.has_value());
  const auto p = parse(*bytes);
  EXPECT_EQ(p.drive, 'D');
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(p.items[0].name, "Apps");
  // Four letters and their zero would make 19 bytes, so one more is added to keep the size even.
  EXPECT_EQ(p.items[0].size, 2 + 12 + 4 + 2u);
  EXPECT_EQ(p.local_path, "d:\\Apps\\Quorvan\\Quorvan.exe");
  EXPECT_EQ(p.strings[1], "d:\\Apps\\Quorvan");
}

TEST(StartMenuLink, AFolderTheLayoutCannotCarryHasNone) {
  const std::string cases[] = {
      "",
      "C:\\" + std::string(198, 'a'),  // 201 bytes
      "C:\\Program Files\\Quorv\xC3\xA4n",
      "C:\\Program \"Files\\Quorvan",
      "C:\\Program Files/Quorvan",
      "C:\\Quorvan\x7F",
      "C:\\Quorvan\ttab",
      "C:\\Quorvan\\",
      "Program Files\\Quorvan",
      "1:\\Quorvan",
      "C:\\Program Files\\\\Quorvan",
      "C:\\Program Files\\.\\Quorvan",
      "C:\\Program Files\\..\\Quorvan",
  };
  for (const auto& folder : cases) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(build_start_menu_link(folder).has_value());
  }
  // 200 bytes is still carried, and so is a drive's own top folder.
  EXPECT_TRUE(build_start_menu_link("C:\\" + std::string(197, 'a')).has_value());
  EXPECT_TRUE(build_start_menu_link("C:").has_value());
}

}  // namespace
}  // namespace quorvan::api_types
