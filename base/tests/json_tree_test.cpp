#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.hpp"
#include "base/json/tree.hpp"

namespace quorvan::base::json {
namespace {

// Objects on either side of the size where look-ups start using the index: every key is found,
// a key given again replaces its value without adding a member, an absent key is not found, and
// a copy (and a copy assigned over a smaller object) finds the same, with its own index.
TEST(TreeObject, LookUpsHoldOnEitherSideOfTheIndex) {
  for (const int count : {1, 15, 16, 17, 33, 1000}) {
    Tree tree = Tree::object();
    for (int i = 0; i < count; ++i) tree.insert("key" + std::to_string(i), Tree::of_signed(-i));
    for (int i = 0; i < count; i += 3) tree.insert("key" + std::to_string(i), Tree::of_unsigned(7));
    Tree copy = tree;
    Tree assigned = Tree::object();
    assigned.insert("other", Tree());
    assigned = tree;
    for (const Tree* t : {&tree, &copy, &assigned}) {
      const TreeObject& object = *t->as_object();
      ASSERT_EQ(object.size(), static_cast<std::size_t>(count)) << count;
      for (int i = 0; i < count; ++i) {
        const Tree* found = object.find("key" + std::to_string(i));
        ASSERT_NE(found, nullptr) << count << " key" << i;
        EXPECT_EQ(*found, i % 3 == 0 ? Tree::of_unsigned(7) : Tree::of_signed(-i)) << i;
      }
      EXPECT_EQ(object.find("key" + std::to_string(count)), nullptr) << count;
      EXPECT_EQ(object.find("other"), nullptr) << count;
    }
    // Written and read again (an object built at its size, its index made once, before its
    // members come), it is the same object and finds every key.
    auto read = read_json<Tree>(write_json(tree));
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(*read == tree) << count;
    for (int i = 0; i < count; ++i) {
      EXPECT_NE(read->as_object()->find("key" + std::to_string(i)), nullptr) << count << " " << i;
    }
    EXPECT_EQ(read->as_object()->find("key" + std::to_string(count)), nullptr) << count;
  }
}

// A new key that is part of a key the object holds inline, inserted as the object grows, is
// copied before the members move: the object holds both keys whole.
TEST(TreeObject, InsertsAKeyThatIsPartOfOneItHolds) {
  Tree tree = Tree::object();
  for (const char* key : {"abcdef", "b", "c", "d"}) tree.insert(key, Tree());
  for (std::size_t length = 5; length >= 1; --length) {
    const TreeMember* member = nullptr;
    for (const TreeMember* m : tree.as_object()->in_key_order()) {
      if (m->key == "abcdef") member = m;
    }
    ASSERT_NE(member, nullptr);
    tree.insert(member->key.view().substr(0, length), Tree::of_unsigned(length));
  }
  EXPECT_EQ(write_json(tree),
            R"({"a":1,"ab":2,"abc":3,"abcd":4,"abcde":5,"abcdef":null,"b":null,"c":null,"d":null})");
}

// A node stays small: its size is what a read tree costs per value.
TEST(Tree, NodesAndMembersStaySmall) {
  EXPECT_LE(sizeof(Tree), 16u);
  EXPECT_LE(sizeof(TreeMember), 24u);
}

// Texts on either side of the inline limit, as string values and as keys: each reads back the
// same after a copy, a copy assigned over a long text, a move and a write and read again.
TEST(Tree, TextsHoldTheirBytesInlineOrNot) {
  const std::string with_nul("a\0b", 3);
  for (const std::string_view text :
       {std::string_view(), std::string_view("k"), std::string_view("k000000"),
        std::string_view("k0000000"), std::string_view(with_nul),
        std::string_view("a text much longer than any inline one")}) {
    Tree tree = Tree::of_string(text);
    Tree copy = tree;
    Tree assigned = Tree::of_string("a long text to be replaced by the copy");
    assigned = tree;
    Tree moved_from = Tree::of_string(text);
    Tree moved = std::move(moved_from);
    for (const Tree* t : {&tree, &copy, &assigned, &moved}) {
      const auto* held = std::get_if<Text>(&t->storage());
      ASSERT_NE(held, nullptr) << text;
      EXPECT_EQ(held->view(), text);
      EXPECT_TRUE(*t == tree) << text;
    }
    EXPECT_FALSE(tree == Tree::of_string(std::string(text) + "x")) << text;
    Tree object = Tree::object();
    object.insert(text, Tree::of_unsigned(text.size()));
    auto read = read_json<Tree>(write_json(object));
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_TRUE(*read == object) << text;
    const Tree* found = read->as_object()->find(text);
    ASSERT_NE(found, nullptr) << text;
    EXPECT_EQ(*found, Tree::of_unsigned(text.size()));
    EXPECT_EQ(write_json(Tree::of_string(text)), write_json(std::string(text)));
  }
}

// Arrays, empty or not, copied, moved and compared, write as their elements.
TEST(Tree, ArraysCopyMoveAndWrite) {
  Tree empty = Tree::array();
  EXPECT_EQ(write_json(empty), "[]");
  EXPECT_NE(empty.as_array(), nullptr);
  Tree items = Tree::array();
  items.push_back(Tree::of_string("a text longer than seven"));
  items.push_back(Tree::of_signed(-3));
  Tree copy = items;
  Tree moved_from = items;
  Tree moved = std::move(moved_from);
  EXPECT_TRUE(copy == items);
  EXPECT_TRUE(moved == items);
  EXPECT_FALSE(empty == items);
  copy.push_back(Tree());
  EXPECT_FALSE(copy == items);
  EXPECT_EQ(write_json(copy), R"(["a text longer than seven",-3,null])");
  EXPECT_EQ(items.as_array()->size(), 2u);
}

}  // namespace
}  // namespace quorvan::base::json
