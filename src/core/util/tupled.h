#pragma once
// The completion token of the node's socket code: a co_await that yields
// (error_code, result...) instead of throwing, so that a closed peer or a
// timeout is a value to look at, not an exception.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vex {

inline constexpr auto tupled = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vex
