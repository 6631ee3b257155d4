#include <algorithm>

#include "base/json/tree.hpp"

namespace quorvan::base::json {

Tree::Tree(Storage storage) : storage_(std::move(storage)) {}

void TreeObject::insert(std::string key, Tree value) {
  auto [at, added] = index_.try_emplace(key, members_.size());
  if (!added) {
    members_[at->second].value = std::move(value);
    return;
  }
  members_.push_back(TreeMember{std::move(key), std::move(value)});
}

const Tree* TreeObject::find(std::string_view key) const {
  auto at = index_.find(std::string(key));
  return at == index_.end() ? nullptr : &members_[at->second].value;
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
      for (auto c = value.children(); !c.done(); c.advance()) out.push_back(from_tape(c.value()));
      return out;
    }
    case TapeValue::Kind::object:
      break;
  }
  Tree out = object();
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
