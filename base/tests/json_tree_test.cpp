#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quorvan::base::json
