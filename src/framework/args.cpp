/*
 * Turns entries of a request's JSON body into typed C++ values, or into an ArgError whose text
 * names the key, the command and what was found instead. The header's templates call find_arg
 * first and pass the value it points at to one of the to_*_arg converters. Each converter tests
 * the stored JSON type before reading it, so nothing is coerced: "1" is no integer and 1 is no
 * boolean.
 */
#include "framework/args.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tessaro::framework::detail {
namespace {

// The phrases carry their article because they are set straight after "got" in the error texts.
// Signed and unsigned integers read the same, since the difference is only how the JSON library
// stores them.
std::string_view kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating-point number";
    default: return "an unsupported value";
  }
}

}  // namespace

ArgError arg_error(const InvokeRequest& request, std::string_view key, std::string_view detail) {
  return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, request.command, detail)};
}

// There are three outcomes: an error, success with nothing for a missing key, or success with a
// pointer. The pointer leads into request.body, so it must not outlive the request.
ArgResult<std::optional<const nlohmann::json*>> find_arg(const InvokeRequest& request, std::string_view key) {
  if (request.has_raw_body())
    return arg_error(request, key, "expected a JSON object of arguments, got a raw request body");
  // std::get throws when the variant holds another alternative, so the raw-body test has to come
  // first.
  const auto& body = std::get<nlohmann::json>(request.body);
  if (!body.is_object())
    return arg_error(request, key, fmt::format("expected a JSON object of arguments, got {}", kind_of(body)));
  auto it = body.find(std::string(key));
  if (it == body.end()) return std::optional<const nlohmann::json*>{};
  // A key holding null counts as found. optional_arg tests for that itself, while a required
  // string then fails with "got null".
  return std::optional<const nlohmann::json*>(&*it);
}

ArgResult<std::string> to_string_arg(const InvokeRequest& r, std::string_view key, const nlohmann::json& v) {
  if (!v.is_string()) return arg_error(r, key, fmt::format("expected a string, got {}", kind_of(v)));
  return v.get<std::string>();
}

ArgResult<bool> to_bool_arg(const InvokeRequest& r, std::string_view key, const nlohmann::json& v) {
  if (!v.is_boolean()) return arg_error(r, key, fmt::format("expected a boolean, got {}", kind_of(v)));
  return v.get<bool>();
}

ArgResult<std::uint64_t> to_u64_arg(const InvokeRequest& r, std::string_view key, const nlohmann::json& v) {
  constexpr std::string_view expected = "expected an unsigned 64-bit integer";
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>();
    // The JSON reader stores non-negative integers as unsigned, so a parsed value lands here only
    // when negative. A value built in C++ from a signed int can be zero or more.
    case nlohmann::json::value_t::number_integer: {
      auto n = v.get<std::int64_t>();
      if (n >= 0) return static_cast<std::uint64_t>(n);
      return arg_error(r, key, fmt::format("{}, got a negative number ({})", expected, n));
    }
    // No floating-point value is accepted; the branches only pick the text. -0.5 is reported as
    // negative, 1.5 as a fraction and 1.0 as a floating-point number.
    case nlohmann::json::value_t::number_float: {
      // The JSON reader keeps whole numbers past 2^64-1 only as floating point: those are out of range.
      double d = v.get<double>();
      std::string text = v.dump();
      if (d < 0) return arg_error(r, key, fmt::format("{}, got a negative number ({})", expected, text));
      // The bound is 2^64, which a double holds exactly; 2^64-1 would round up to it.
      if (d >= 18446744073709551616.0)
        return arg_error(r, key, fmt::format("{}, got a number beyond 18446744073709551615 ({})", expected, text));
      if (d != std::floor(d)) return arg_error(r, key, fmt::format("{}, got a fraction ({})", expected, text));
      return arg_error(r, key, fmt::format("{}, got a floating-point number ({})", expected, text));
    }
    default: return arg_error(r, key, fmt::format("{}, got {}", expected, kind_of(v)));
  }
}

ArgResult<std::vector<std::string>> to_string_list_arg(const InvokeRequest& r, std::string_view key,
                                                       const nlohmann::json& v) {
  if (!v.is_array()) return arg_error(r, key, fmt::format("expected a list of strings, got {}", kind_of(v)));
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first element that is not a string ends the conversion: ["a", 2] fails with "got an
  // integer at index 1". An empty array gives an empty list.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string())
      return arg_error(r, key, fmt::format("expected a list of strings, got {} at index {}", kind_of(v[i]), i));
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

}  // namespace tessaro::framework::detail
