#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/compact.hpp"
#include "base/json/value.hpp"

namespace quorvan::base::json {
namespace {

// The sizes a read document costs per value and per member.
TEST(Compact, ValuesAndMembersStaySmall) {
  EXPECT_LE(sizeof(Text), 8u);
  EXPECT_LE(sizeof(Value), 16u);
  EXPECT_LE(sizeof(Member), 24u);
}

// Texts on either side of the inline limit keep their bytes through a copy, a copy assigned over
// a long text and over a short one, a move and a move assigned over a long text; they compare by
// their bytes with texts, literals and std::strings, and order as their bytes do.
TEST(Compact, TextsKeepTheirBytesInlineOrNot) {
  const std::string with_nul("k\0k", 3);
  for (const std::string_view bytes :
       {std::string_view(), std::string_view("k"), std::string_view("kkkkkkk"),
        std::string_view("kkkkkkkk"), std::string_view(with_nul),
        std::string_view("a text much longer than any held inline")}) {
    Text text(bytes);
    Text copy = text;
    Text over_long("another text longer than the inline limit");
    over_long = text;
    Text over_short("ab");
    over_short = copy;
    Text moved_from(bytes);
    Text moved = std::move(moved_from);
    Text moved_over("yet another long text, to be released");
    moved_over = std::move(moved);
    for (const Text* t : {&text, &copy, &over_long, &over_short, &moved_over}) {
      EXPECT_EQ(t->view(), bytes);
      EXPECT_TRUE(*t == text);
      EXPECT_TRUE(*t == std::string(bytes));
      EXPECT_FALSE(*t == std::string(bytes) + "k");
    }
  }
  EXPECT_TRUE(Text("k") == "k");
  EXPECT_TRUE(Text("kkkkkkk") < Text("kkkkkkkk"));
  EXPECT_TRUE(Text("b") > Text("a longer text that sorts first"));
  EXPECT_TRUE(Text(std::string_view("\0", 1)) > Text());
}

// An empty box reads as an empty container; a copy is deep.
TEST(Compact, BoxesCopyWhatTheyHold) {
  Boxed<std::vector<int>> empty;
  EXPECT_TRUE(empty.get().empty());
  Boxed<std::vector<int>> held(std::vector<int>{1, 2});
  Boxed<std::vector<int>> copy = held;
  copy.get().push_back(3);
  EXPECT_EQ(held.get(), (std::vector<int>{1, 2}));
  EXPECT_EQ(copy.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(held == copy);
  EXPECT_TRUE(empty == Boxed<std::vector<int>>(std::vector<int>{}));
  empty = copy;
  EXPECT_TRUE(empty == copy);
}

}  // namespace
}  // namespace quorvan::base::json
