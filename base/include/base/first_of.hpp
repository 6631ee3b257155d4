#pragma once

// Two waits raced on the runtime: the first to end well gives the result and the other is
// cancelled and awaited (Asio's awaitable `||`). Where both fail, as both do when the awaiting
// task is cancelled, the first one's failure is the race's own, so a cancelled race ends with
// boost::system::system_error(operation_aborted) like every other wait, never with a wrapper
// of both failures. The caller's executor must be a strand (or a context one thread runs).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <exception>
#include <utility>

namespace quorvan::base {

namespace first_of_detail {
template <class A, class B>
using Raced = decltype(boost::asio::experimental::awaitable_operators::operator||(
    std::declval<boost::asio::awaitable<A>>(), std::declval<boost::asio::awaitable<B>>()));
template <class T>
struct ValueOf;
template <class T>
struct ValueOf<boost::asio::awaitable<T>> {
  using type = T;
};
}  // namespace first_of_detail

// The variant of the first wait to end well: index 0 for `first`, 1 for `second`. Callers name
// both waits before the co_await (this compiler destroys a class temporary of a co_await
// expression twice).
template <class A, class B>
boost::asio::awaitable<
    typename first_of_detail::ValueOf<first_of_detail::Raced<A, B>>::type>
first_of(boost::asio::awaitable<A> first, boost::asio::awaitable<B> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr failed;
  try {
    auto raced = std::move(first) || std::move(second);
    co_return co_await std::move(raced);
  } catch (const boost::asio::multiple_exceptions& both) {
    failed = both.first_exception();
  }
  std::rethrow_exception(failed);
}

}  // namespace quorvan::base
