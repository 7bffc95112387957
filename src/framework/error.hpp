// The framework's own error: one display text. Window, path, dialog and plugin failures are values of this
// type; callers that must answer with an AppError wrap the text (AppError::other(error.text())).
#pragma once

#include <string>
#include <utility>

#include "error/result.hpp"

namespace tessaro::framework {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

template <class T>
using FwResult = Result<T, Error>;
using FwStatus = Result<void, Error>;

}  // namespace tessaro::framework
