// Result<T>: a value or an AppError. Errors are values; TRY passes one up in one word.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "error/app_error.hpp"

namespace tessaro {

template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  // An empty error; Asio's `||` and co_spawn need default-constructible results.
  Result() : data_(std::in_place_index<1>) {}
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T release_value() { return std::get<0>(std::move(data_)); }

  E& error() & {
    assert(!ok());
    return std::get<1>(data_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  E release_error() { return std::get<1>(std::move(data_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> data_;
};

// Result of an operation that yields nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  void release_value() {}
  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E release_error() { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace tessaro

// TRY(expr): the value of a Result, or return its error from the enclosing function.
#define TRY(expr)                                                \
  ({                                                             \
    auto _tessaro_try = (expr);                                  \
    if (!_tessaro_try.ok()) return _tessaro_try.release_error(); \
    _tessaro_try.release_value();                                \
  })

// CO_TRY(expr): the same inside a coroutine.
// NOTE: never put co_await inside CO_TRY: g++ 12 crashes on co_await within a statement expression.
#define CO_TRY(expr)                                                \
  ({                                                                \
    auto _tessaro_try = (expr);                                     \
    if (!_tessaro_try.ok()) co_return _tessaro_try.release_error(); \
    _tessaro_try.release_value();                                   \
  })
