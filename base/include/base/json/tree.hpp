#pragma once

// A JSON document tree: a value built in memory whose objects hold one member per key. Written as
// text, its members come out in ascending byte order of the keys whatever order they were
// inserted in. Its strings, keys and arrays are held in the compact forms of compact.hpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/compact.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace quorvan::base::json {

class Tree;
struct TreeMember;

// The members of a tree object, in insertion order with an index by key: inserting costs the
// same whatever order the keys arrive in, and the key order is settled once, when written. The
// members and their index share one allocation, behind one pointer: a count, the room, the
// members, then (for room past a small object's) an open table of member positions, no second
// copy of the keys, sized for the room, so it is built again only when the room grows (never
// while a tree read at its size fills in); a small object has none and is searched in order.
class TreeObject {
 public:
  TreeObject() noexcept = default;
  TreeObject(const TreeObject& other);
  TreeObject(TreeObject&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  TreeObject& operator=(const TreeObject& other);
  TreeObject& operator=(TreeObject&& other) noexcept;
  ~TreeObject();

  // A member under `key`, replacing one already there.
  void insert(std::string_view key, Tree value);
  const Tree* find(std::string_view key) const;
  // Room for `count` members without growing.
  void reserve(std::size_t count);
  std::size_t size() const;
  // The members in ascending byte order of their keys.
  std::vector<const TreeMember*> in_key_order() const;

  friend bool operator==(const TreeObject&, const TreeObject&);

 private:
  struct Header {
    std::size_t size;
    std::size_t room;
  };
  // With room for up to this many members, a look-up reads the keys in order.
  static constexpr std::size_t kUnindexed = 16;
  // The index's slot count for room for `count` members (0: none), a power of two at least 5/4
  // of it.
  static std::size_t slots_for(std::size_t count);
  std::size_t room() const { return block_ == nullptr ? 0 : block_->room; }
  TreeMember* members() const;
  // Each slot a member's position plus one, or 0 when free.
  std::uint32_t* index() const;
  std::size_t position_of(std::string_view key) const;  // size() when absent
  void index_member(std::size_t position);
  // Moves the members into a block with room for `room` of them and indexes them there.
  void regrow(std::size_t room);
  void destroy() noexcept;

  Header* block_ = nullptr;
};

class Tree {
 public:
  using Array = std::vector<Tree>;
  using Object = TreeObject;
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, Text,
                               Boxed<Array>, TreeObject>;

  Tree() = default;  // null
  explicit Tree(Storage storage);
  static Tree object();
  static Tree array();
  static Tree of_bool(bool v);
  static Tree of_unsigned(std::uint64_t v);
  static Tree of_signed(std::int64_t v);
  static Tree of_float(double v);
  static Tree of_string(std::string_view v);

  // An object member under `key`, replacing one already there. Only for an object.
  void insert(std::string_view key, Tree value);
  // An array element at the end. Only for an array.
  void push_back(Tree value);

  bool is_null() const { return storage_.index() == 0; }
  const Array* as_array() const;
  const Object* as_object() const { return std::get_if<Object>(&storage_); }
  const Storage& storage() const { return storage_; }

  // The tree of a buffered value; of a key given twice the last value is kept.
  static Tree from_tape(const TapeValue& value);

  friend bool operator==(const Tree&, const Tree&);

 private:
  Storage storage_;
};

struct TreeMember {
  Text key;
  Tree value;
  friend bool operator==(const TreeMember&, const TreeMember&) = default;
};

inline std::size_t TreeObject::size() const {
  return block_ == nullptr ? 0 : block_->size;
}

inline Tree Tree::object() { return Tree(Storage(Object{})); }
inline Tree Tree::array() { return Tree(Storage(Boxed<Array>{})); }
inline Tree Tree::of_bool(bool v) { return Tree(Storage(v)); }
inline Tree Tree::of_unsigned(std::uint64_t v) { return Tree(Storage(v)); }
inline Tree Tree::of_signed(std::int64_t v) { return Tree(Storage(v)); }
inline Tree Tree::of_float(double v) { return Tree(Storage(v)); }
inline Tree Tree::of_string(std::string_view v) { return Tree(Storage(Text(v))); }

void write_tree(Writer& w, const Tree& tree);

// A tree's members are written in ascending byte order of their keys.
template <class F>
void for_each_written_member(const TreeObject& members, F&& f) {
  for (const TreeMember* m : members.in_key_order()) f(m->key.view(), m->value);
}

template <>
struct Codec<Tree> {
  static std::string expected() { return "any value"; }
  static ReadStatus read(TextReader& r, Tree& out) {
    Tape tape;
    QUORVAN_JSON_TRY(read_tape(r, tape));
    out = Tree::from_tape(tape.root());
    return {};
  }
  static ReadStatus read(const TapeValue& v, Tree& out) {
    out = Tree::from_tape(v);
    return {};
  }
  static void write(Writer& w, const Tree& v) { write_tree(w, v); }
};

}  // namespace quorvan::base::json
