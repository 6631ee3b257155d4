#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "base/json/tree.hpp"

namespace quorvan::base::json {

std::size_t TreeObject::slots_for(std::size_t count) {
  if (count <= kUnindexed) return 0;
  // At most four members in five slots: the table stays a small part of what the members hold
  // (a slot is 4 bytes, a member 24), and a probe for an absent key still ends in a few steps.
  std::size_t slots = 2 * kUnindexed;
  while (slots * 4 < count * 5) slots *= 2;
  return slots;
}

TreeMember* TreeObject::members() const {
  static_assert(sizeof(Header) % alignof(TreeMember) == 0);
  return reinterpret_cast<TreeMember*>(block_ + 1);
}

std::uint32_t* TreeObject::index() const {
  return reinterpret_cast<std::uint32_t*>(members() + block_->room);
}

// Delegating, so that the members copied so far are destroyed if a copy fails.
TreeObject::TreeObject(const TreeObject& other) : TreeObject() {
  reserve(other.size());
  for (std::size_t i = 0; i < other.size(); ++i) {
    new (members() + i) TreeMember(other.members()[i]);
    ++block_->size;
    if (slots_for(room()) != 0) index_member(i);
  }
}

TreeObject& TreeObject::operator=(const TreeObject& other) {
  if (this != &other) {
    // The copy is made first, so this keeps its members if copying fails.
    TreeObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TreeObject& TreeObject::operator=(TreeObject&& other) noexcept {
  if (this != &other) {
    destroy();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

TreeObject::~TreeObject() { destroy(); }

void TreeObject::destroy() noexcept {
  if (block_ == nullptr) return;
  std::destroy_n(members(), block_->size);
  ::operator delete(block_);
  block_ = nullptr;
}

std::size_t TreeObject::position_of(std::string_view key) const {
  const std::size_t slots = slots_for(room());
  const TreeMember* held = block_ == nullptr ? nullptr : members();
  if (slots == 0) {
    for (std::size_t i = 0; i < size(); ++i) {
      if (held[i].key == key) return i;
    }
    return size();
  }
  const std::uint32_t* table = index();
  std::size_t at = std::hash<std::string_view>{}(key) & (slots - 1);
  for (;; at = (at + 1) & (slots - 1)) {
    const std::uint32_t slot = table[at];
    if (slot == 0) return size();
    if (held[slot - 1].key == key) return slot - 1;
  }
}

void TreeObject::index_member(std::size_t position) {
  const std::size_t slots = slots_for(room());
  std::uint32_t* table = index();
  std::size_t at = std::hash<std::string_view>{}(members()[position].key.view()) & (slots - 1);
  while (table[at] != 0) at = (at + 1) & (slots - 1);
  table[at] = static_cast<std::uint32_t>(position + 1);
}

void TreeObject::regrow(std::size_t new_room) {
  const std::size_t slots = slots_for(new_room);
  const std::size_t bytes =
      sizeof(Header) + new_room * sizeof(TreeMember) + slots * sizeof(std::uint32_t);
  auto* grown = static_cast<Header*>(::operator new(bytes));
  grown->size = size();
  grown->room = new_room;
  std::swap(block_, grown);  // `grown` is now the old block, or null
  std::memset(static_cast<void*>(index()), 0, slots * sizeof(std::uint32_t));
  if (grown == nullptr) return;
  TreeMember* old = reinterpret_cast<TreeMember*>(grown + 1);
  std::uninitialized_move_n(old, grown->size, members());
  std::destroy_n(old, grown->size);
  ::operator delete(grown);
  if (slots != 0) {
    for (std::size_t i = 0; i < size(); ++i) index_member(i);
  }
}

void TreeObject::reserve(std::size_t count) {
  if (count > room()) regrow(count);
}

void TreeObject::insert(std::string_view key, Tree value) {
  const std::size_t at = position_of(key);
  if (at < size()) {
    members()[at].value = std::move(value);
    return;
  }
  // The key is copied before growing: it may be one of this object's own.
  Text held(key);
  if (size() == room()) regrow(std::max<std::size_t>(4, 2 * room()));
  new (members() + at) TreeMember{std::move(held), std::move(value)};
  ++block_->size;
  if (slots_for(room()) != 0) index_member(at);
}

const Tree* TreeObject::find(std::string_view key) const {
  const std::size_t at = position_of(key);
  return at == size() ? nullptr : &members()[at].value;
}

std::vector<const TreeMember*> TreeObject::in_key_order() const {
  std::vector<const TreeMember*> order;
  order.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) order.push_back(members() + i);
  std::sort(order.begin(), order.end(), [](const TreeMember* a, const TreeMember* b) {
    return a->key.view() < b->key.view();
  });
  return order;
}

bool operator==(const TreeObject& a, const TreeObject& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const TreeMember& m = a.members()[i];
    const Tree* other = b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

Tree::Tree(Storage storage) : storage_(std::move(storage)) {}

const Tree::Array* Tree::as_array() const {
  const Boxed<Array>* array = std::get_if<Boxed<Array>>(&storage_);
  return array == nullptr ? nullptr : &array->get();
}

void Tree::insert(std::string_view key, Tree value) {
  std::get<Object>(storage_).insert(key, std::move(value));
}

void Tree::push_back(Tree value) {
  std::get<Boxed<Array>>(storage_).get().push_back(std::move(value));
}

Tree Tree::from_tape(const TapeValue& value) {
  switch (value.kind()) {
    case TapeValue::Kind::null:
      return Tree();
    case TapeValue::Kind::boolean:
      return of_bool(*value.as_bool());
    case TapeValue::Kind::number: {
      Number n;
      value.as_number(n);
      switch (n.kind) {
        case Number::Kind::unsigned_integer:
          return of_unsigned(n.unsigned_value);
        case Number::Kind::negative_integer:
          return of_signed(n.negative_value);
        case Number::Kind::floating:
          break;
      }
      return of_float(n.floating_value);
    }
    case TapeValue::Kind::string: {
      std::string_view s;
      value.as_string(s);
      return of_string(s);
    }
    case TapeValue::Kind::array: {
      Tree out = array();
      const std::size_t size = value.size();
      if (size == 0) return out;
      Array& items = std::get<Boxed<Array>>(out.storage_).get();
      items.reserve(size);
      for (auto c = value.children(); !c.done(); c.advance()) items.push_back(from_tape(c.value()));
      return out;
    }
    case TapeValue::Kind::object:
      break;
  }
  Tree out = object();
  Object& members = std::get<Object>(out.storage_);
  members.reserve(value.size());
  for (auto c = value.children(); !c.done(); c.advance()) members.insert(c.key(), from_tape(c.value()));
  return out;
}

bool operator==(const Tree& a, const Tree& b) {
  return a.storage_ == b.storage_;
}

void write_tree(Writer& w, const Tree& tree) {
  write_document(w, tree);
}

}  // namespace quorvan::base::json
