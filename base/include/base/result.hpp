#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvan::base {

// A failure: the exact reason text the caller reports.
struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

inline Failure<Error> fail(std::string message) {
  return {Error{std::move(message)}};
}
inline Failure<Error> fail(const char* message) {
  return {Error{message}};
}

// Either a value or the failure that prevented it. Failures are values, not exceptions.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  template <class F>
  requires std::is_constructible_v<E, F> Result(Failure<F> failure)  // NOLINT: implicit on purpose
      : state_(std::in_place_index<1>, std::move(failure.error)) {}
  // A result of a lower layer whose failure converts into this one's.
  template <class F>
  requires(!std::is_same_v<E, F> && std::is_convertible_v<F, E>)
  Result(Result<T, F> other)  // NOLINT: implicit on purpose
      : state_(other.ok() ? std::variant<T, E>(std::in_place_index<0>, std::move(other).value())
                          : std::variant<T, E>(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  // The value, or `fallback` when this is a failure.
  T value_or(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
  requires std::is_constructible_v<E, F> Result(Failure<F> failure)  // NOLINT: implicit on purpose
      : error_(std::move(failure.error)) {}
  template <class F>
  requires(!std::is_same_v<E, F> && std::is_convertible_v<F, E>)
  Result(Result<void, F> other)  // NOLINT: implicit on purpose
  {
    if (!other.ok()) error_.emplace(std::move(other).error());
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  // Empty on success, so error types need not be default-constructible.
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace quorvan::base
