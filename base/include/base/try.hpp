#pragma once

// Early returns of a failed Result, in place of hand-written `if (!r) return fail(r.error());`,
// with a form for coroutines (`co_return` in place of `return`). In a coroutine, name the
// awaited Result first and hand the name over: `auto r = co_await f(); QUORVAN_CO_TRY(r);`.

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

// The same two in a coroutine, whose failure leaves by `co_return`.
#define QUORVAN_CO_TRY(expr) QUORVAN_CO_TRY_IMPL_(expr, QUORVAN_TRY_CONCAT(qv_try_, __COUNTER__))
#define QUORVAN_CO_TRY_IMPL_(expr, name)                                      \
  do {                                                                        \
    auto&& name = (expr);                                                     \
    if (!name.ok()) co_return ::quorvan::base::fail(std::move(name).error()); \
  } while (false)

#define QUORVAN_CO_TRY_ASSIGN(decl, expr) \
  QUORVAN_CO_TRY_ASSIGN_IMPL_(decl, expr, QUORVAN_TRY_CONCAT(qv_try_, __COUNTER__))
#define QUORVAN_CO_TRY_ASSIGN_IMPL_(decl, expr, name)                       \
  auto&& name = (expr);                                                     \
  if (!name.ok()) co_return ::quorvan::base::fail(std::move(name).error()); \
  decl = std::move(name).value()
