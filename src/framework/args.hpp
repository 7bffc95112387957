// Taking a command's arguments from its request, with strict types.
//
// Each argument is looked up by its camelCase key in the request's JSON object. A missing required key, a
// value of the wrong type, or a raw body where a JSON object is expected fails with the framework's own
// text, which names the command and the key. Keys the command does not ask for are ignored.
//
//   std::string          a JSON string
//   bool                 true or false
//   std::uint64_t        a non-negative whole JSON number up to 2^64-1 (no fractions, no 1.0, no negatives,
//                        no texts)
//   std::vector<std::string>  an array of strings
//   nlohmann::json       any value (present)
//   std::optional<T>     T, or nothing when the key is missing or null
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "framework/ipc.hpp"

namespace tessaro::framework {

struct ArgError {
  std::string text;
};

template <class T>
using ArgResult = Result<T, ArgError>;

namespace detail {
// The value under `key`: nothing when missing; an error when the body is not a JSON object.
ArgResult<std::optional<const nlohmann::json*>> find_arg(const InvokeRequest& request, std::string_view key);
ArgError arg_error(const InvokeRequest& request, std::string_view key, std::string_view detail);
ArgResult<std::string> to_string_arg(const InvokeRequest& r, std::string_view key, const nlohmann::json& v);
ArgResult<bool> to_bool_arg(const InvokeRequest& r, std::string_view key, const nlohmann::json& v);
ArgResult<std::uint64_t> to_u64_arg(const InvokeRequest& r, std::string_view key, const nlohmann::json& v);
ArgResult<std::vector<std::string>> to_string_list_arg(const InvokeRequest& r, std::string_view key,
                                                       const nlohmann::json& v);

template <class T>
struct ArgTraits;
template <>
struct ArgTraits<std::string> {
  static ArgResult<std::string> convert(const InvokeRequest& r, std::string_view k, const nlohmann::json& v) {
    return to_string_arg(r, k, v);
  }
};
template <>
struct ArgTraits<bool> {
  static ArgResult<bool> convert(const InvokeRequest& r, std::string_view k, const nlohmann::json& v) {
    return to_bool_arg(r, k, v);
  }
};
template <>
struct ArgTraits<std::uint64_t> {
  static ArgResult<std::uint64_t> convert(const InvokeRequest& r, std::string_view k, const nlohmann::json& v) {
    return to_u64_arg(r, k, v);
  }
};
template <>
struct ArgTraits<std::vector<std::string>> {
  static ArgResult<std::vector<std::string>> convert(const InvokeRequest& r, std::string_view k,
                                                     const nlohmann::json& v) {
    return to_string_list_arg(r, k, v);
  }
};
template <>
struct ArgTraits<nlohmann::json> {
  static ArgResult<nlohmann::json> convert(const InvokeRequest&, std::string_view, const nlohmann::json& v) {
    return v;
  }
};
}  // namespace detail

// A required argument.
template <class T>
ArgResult<T> arg(const InvokeRequest& request, std::string_view key) {
  auto found = detail::find_arg(request, key);
  if (!found.ok()) return found.release_error();
  if (!*found) return detail::arg_error(request, key, "missing required key");
  return detail::ArgTraits<T>::convert(request, key, ***found);
}

// An optional argument: nothing when the key is missing or null.
template <class T>
ArgResult<std::optional<T>> optional_arg(const InvokeRequest& request, std::string_view key) {
  auto found = detail::find_arg(request, key);
  if (!found.ok()) return found.release_error();
  if (!*found || (**found)->is_null()) return std::optional<T>{};
  auto value = detail::ArgTraits<T>::convert(request, key, ***found);
  if (!value.ok()) return value.release_error();
  return std::optional<T>(value.release_value());
}

}  // namespace tessaro::framework
