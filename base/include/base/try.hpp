#pragma once

// Early returns of a failed Result, in place of hand-written `if (!r) return fail(r.error());`.

#include <utility>

#include "base/result.hpp"

#define QUORVAN_TRY_CONCAT_INNER(a, b) a##b
#define QUORVAN_TRY_CONCAT(a, b) QUORVAN_TRY_CONCAT_INNER(a, b)

// Evaluates `expr`, a Result; when it failed, returns its failure from the enclosing function
// (whose Result must be able to hold that error).
#define QUORVAN_TRY(expr) QUORVAN_TRY_IMPL_(expr, QUORVAN_TRY_CONCAT(qv_try_, __COUNTER__))
#define QUORVAN_TRY_IMPL_(expr, name)                                   \
  do {                                                                  \
    auto&& name = (expr);                                               \
    if (!name.ok()) return ::quorvan::base::fail(std::move(name).error()); \
  } while (false)

// Declares `decl` with the value of `expr`, a Result, or returns its failure:
// QUORVAN_TRY_ASSIGN(auto tape, tape_of(value));
#define QUORVAN_TRY_ASSIGN(decl, expr) \
  QUORVAN_TRY_ASSIGN_IMPL_(decl, expr, QUORVAN_TRY_CONCAT(qv_try_, __COUNTER__))
#define QUORVAN_TRY_ASSIGN_IMPL_(decl, expr, name)                   \
  auto&& name = (expr);                                              \
  if (!name.ok()) return ::quorvan::base::fail(std::move(name).error()); \
  decl = std::move(name).value()
