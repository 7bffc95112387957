// run_blocking for results that have no default value (Result<T>): asio's co_spawn needs one, so the
// result travels in an optional.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace tessaro::transfer {

template <class Fn>
auto blocking(Fn fn) -> rt::Task<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  if constexpr (std::is_void_v<R> || std::is_default_constructible_v<R>) {
    co_return co_await rt::run_blocking(std::move(fn));
  } else {
    auto out = co_await rt::run_blocking([fn = std::move(fn)]() mutable { return std::optional<R>(fn()); });
    co_return std::move(*out);
  }
}

}  // namespace tessaro::transfer
