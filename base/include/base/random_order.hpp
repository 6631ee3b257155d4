#pragma once

// Where a wait between sources of equal weight starts looking on a wake-up: at a branch chosen
// uniformly at random, going on cyclically from there. A branch that stays ready then cannot keep
// another ready branch from ever being taken, as it could if the wait always looked first at it.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <random>

namespace quorvan::base {

class RandomOrder {
 public:
  RandomOrder() : engine_(std::random_device{}()) {}

  // Of the branches `ready` marks (one flag per branch, in the wait's own order), the first at or
  // after a random start, going on cyclically; none when no branch is ready.
  std::optional<std::size_t> first_ready(std::initializer_list<bool> ready) {
    const std::size_t count = ready.size();
    if (count == 0) return std::nullopt;
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    const std::size_t start = pick(engine_);
    const bool* flags = ready.begin();
    for (std::size_t step = 0; step < count; ++step) {
      const std::size_t branch = (start + step) % count;
      if (flags[branch]) return branch;
    }
    return std::nullopt;
  }

 private:
  std::minstd_rand engine_;
};

}  // namespace quorvan::base
