#pragma once

// A JSON document tree: a value built in memory whose objects hold one member per key. Written as
// text, its members come out in ascending byte order of the keys whatever order they were
// inserted in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace quorvan::base::json {

class Tree;
struct TreeMember;

// The members of a tree object, in insertion order with an index by key: inserting costs the
// same whatever order the keys arrive in, and the key order is settled once, when written. The
// index holds only member positions (no second copy of the keys), in an open table sized for the
// members' room, so it is built again only when that room grows (never while a tree read at its
// size fills in); a small object has none and is searched in order.
class TreeObject {
 public:
  // Defined once TreeMember is complete.
  TreeObject();
  TreeObject(const TreeObject&);
  TreeObject(TreeObject&&) noexcept;
  TreeObject& operator=(const TreeObject&);
  TreeObject& operator=(TreeObject&&) noexcept;
  ~TreeObject();

  // A member under `key`, replacing one already there.
  void insert(std::string key, Tree value);
  const Tree* find(std::string_view key) const;
  // Room for `count` members without growing.
  void reserve(std::size_t count);
  std::size_t size() const;
  // The members in ascending byte order of their keys.
  std::vector<const TreeMember*> in_key_order() const;

  friend bool operator==(const TreeObject&, const TreeObject&);

 private:
  // With room for up to this many members, a look-up reads the keys in order.
  static constexpr std::size_t kUnindexed = 16;
  // The index's slot count for room for `count` members (0: none), a power of two at least 5/4
  // of it.
  static std::size_t slots_for(std::size_t count);
  std::size_t position_of(std::string_view key) const;  // members_.size() when absent
  void index_member(std::size_t position);
  void build_index();

  std::vector<TreeMember> members_;
  // Each slot a member's position plus one, or 0 when free.
  std::unique_ptr<std::uint32_t[]> index_;
};

class Tree {
 public:
  using Array = std::vector<Tree>;
  using Object = TreeObject;
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Tree() = default;  // null
  explicit Tree(Storage storage);
  // Defined once TreeMember is complete: clang instantiates the variant's members eagerly.
  static Tree object();
  static Tree array();
  static Tree of_bool(bool v);
  static Tree of_unsigned(std::uint64_t v);
  static Tree of_signed(std::int64_t v);
  static Tree of_float(double v);
  static Tree of_string(std::string v);

  // An object member under `key`, replacing one already there. Only for an object.
  void insert(std::string key, Tree value);
  // An array element at the end. Only for an array.
  void push_back(Tree value);

  bool is_null() const { return storage_.index() == 0; }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  const Object* as_object() const { return std::get_if<Object>(&storage_); }
  const Storage& storage() const { return storage_; }

  // The tree of a buffered value; of a key given twice the last value is kept.
  static Tree from_tape(const TapeValue& value);

  friend bool operator==(const Tree&, const Tree&);

 private:
  Storage storage_;
};

struct TreeMember {
  std::string key;
  Tree value;
  friend bool operator==(const TreeMember&, const TreeMember&) = default;
};

inline TreeObject::TreeObject() = default;
inline TreeObject::TreeObject(const TreeObject& other) : members_(other.members_) {
  build_index();
}
inline TreeObject::TreeObject(TreeObject&&) noexcept = default;
inline TreeObject& TreeObject::operator=(const TreeObject& other) {
  if (this != &other) {
    members_ = other.members_;
    build_index();
  }
  return *this;
}
inline TreeObject& TreeObject::operator=(TreeObject&&) noexcept = default;
inline TreeObject::~TreeObject() = default;
inline std::size_t TreeObject::size() const {
  return members_.size();
}

inline Tree Tree::object() { return Tree(Storage(Object{})); }
inline Tree Tree::array() { return Tree(Storage(Array{})); }
inline Tree Tree::of_bool(bool v) { return Tree(Storage(v)); }
inline Tree Tree::of_unsigned(std::uint64_t v) { return Tree(Storage(v)); }
inline Tree Tree::of_signed(std::int64_t v) { return Tree(Storage(v)); }
inline Tree Tree::of_float(double v) { return Tree(Storage(v)); }
inline Tree Tree::of_string(std::string v) { return Tree(Storage(std::move(v))); }

void write_tree(Writer& w, const Tree& tree);

// A tree's members are written in ascending byte order of their keys.
template <class F>
void for_each_written_member(const TreeObject& members, F&& f) {
  for (const TreeMember* m : members.in_key_order()) f(m->key, m->value);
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
