#include <algorithm>
#include <functional>

#include "base/json/tree.hpp"

namespace quorvan::base::json {

Tree::Tree(Storage storage) : storage_(std::move(storage)) {}

std::size_t TreeObject::slots_for(std::size_t count) {
  if (count <= kUnindexed) return 0;
  // At most four members in five slots: the table stays a small part of what the members hold
  // (a slot is 4 bytes, a member dozens), and a probe for an absent key still ends in a few steps.
  std::size_t slots = 2 * kUnindexed;
  while (slots * 4 < count * 5) slots *= 2;
  return slots;
}

std::size_t TreeObject::position_of(std::string_view key) const {
  const std::size_t slots = slots_for(members_.capacity());
  if (slots == 0) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == key) return i;
    }
    return members_.size();
  }
  std::size_t at = std::hash<std::string_view>{}(key) & (slots - 1);
  for (;; at = (at + 1) & (slots - 1)) {
    const std::uint32_t slot = index_[at];
    if (slot == 0) return members_.size();
    if (members_[slot - 1].key == key) return slot - 1;
  }
}

void TreeObject::index_member(std::size_t position) {
  const std::size_t slots = slots_for(members_.capacity());
  std::size_t at = std::hash<std::string_view>{}(members_[position].key) & (slots - 1);
  while (index_[at] != 0) at = (at + 1) & (slots - 1);
  index_[at] = static_cast<std::uint32_t>(position + 1);
}

void TreeObject::build_index() {
  const std::size_t slots = slots_for(members_.capacity());
  index_.reset();  // before the new one, so the two are never held together
  if (slots == 0) return;
  index_ = std::make_unique<std::uint32_t[]>(slots);
  for (std::size_t i = 0; i < members_.size(); ++i) index_member(i);
}

void TreeObject::reserve(std::size_t count) {
  const std::size_t before = members_.capacity();
  members_.reserve(count);
  if (members_.capacity() != before) build_index();
}

void TreeObject::insert(std::string key, Tree value) {
  const std::size_t at = position_of(key);
  if (at < members_.size()) {
    members_[at].value = std::move(value);
    return;
  }
  const std::size_t capacity_before = members_.capacity();
  members_.push_back(TreeMember{std::move(key), std::move(value)});
  if (members_.capacity() != capacity_before) {
    build_index();
  } else if (slots_for(capacity_before) != 0) {
    index_member(members_.size() - 1);
  }
}

const Tree* TreeObject::find(std::string_view key) const {
  const std::size_t at = position_of(key);
  return at == members_.size() ? nullptr : &members_[at].value;
}

std::vector<const TreeMember*> TreeObject::in_key_order() const {
  std::vector<const TreeMember*> order;
  order.reserve(members_.size());
  for (const TreeMember& m : members_) order.push_back(&m);
  std::sort(order.begin(), order.end(),
            [](const TreeMember* a, const TreeMember* b) { return a->key < b->key; });
  return order;
}

bool operator==(const TreeObject& a, const TreeObject& b) {
  if (a.members_.size() != b.members_.size()) return false;
  for (const TreeMember& m : a.members_) {
    const Tree* other = b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

void Tree::insert(std::string key, Tree value) {
  std::get<Object>(storage_).insert(std::move(key), std::move(value));
}

void Tree::push_back(Tree value) {
  std::get<Array>(storage_).push_back(std::move(value));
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
      return of_string(std::string(s));
    }
    case TapeValue::Kind::array: {
      Tree out = array();
      std::get<Array>(out.storage_).reserve(value.size());
      for (auto c = value.children(); !c.done(); c.advance()) out.push_back(from_tape(c.value()));
      return out;
    }
    case TapeValue::Kind::object:
      break;
  }
  Tree out = object();
  std::get<Object>(out.storage_).reserve(value.size());
  for (auto c = value.children(); !c.done(); c.advance()) {
    out.insert(std::string(c.key()), from_tape(c.value()));
  }
  return out;
}

bool operator==(const Tree& a, const Tree& b) {
  return a.storage_ == b.storage_;
}

void write_tree(Writer& w, const Tree& tree) {
  write_document(w, tree);
}

}  // namespace quorvan::base::json
