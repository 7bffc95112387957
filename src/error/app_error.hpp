// AppError: the error type of all native code. Its display text is the only thing a failed command
// sends to the front end; raw HTTP, file, JSON and database errors stay in the log or the debug form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "net/http_error.hpp"

namespace tessaro {

class AppError {
 public:
  // In the order of their display texts' table; names double as the debug form's variant names.
  enum class Kind { Http, UploadNetwork, Io, Json, Db, Api, Other };

  // An empty Other error. Exists so results can be default-constructed where Asio stores them (e.g. `||`).
  AppError() : kind_(Kind::Other) {}

  // Plain constructors: no log record. HTTP errors normally go through from_http_error instead.
  static AppError http(net::HttpError source);
  static AppError upload_network(std::string kind, net::HttpError source);
  static AppError io(std::string detail);
  static AppError io(std::error_code code, std::string_view what = {});
  static AppError json(std::string detail);
  static AppError db(std::string detail);
  static AppError api(std::uint16_t status, std::string message);
  static AppError other(std::string text);

  Kind kind() const { return kind_; }
  // The display text: fixed per variant, with the payload placed where the variant's text says.
  std::string text() const;
  // Variant name and payload, for logs and fatal messages only.
  std::string debug() const;
  // The underlying error's display text, when the variant has one (Http, UploadNetwork, Io, Json, Db).
  std::optional<std::string> source_text() const;

  const net::HttpError* http_source() const { return http_ ? &*http_ : nullptr; }
  const std::string& network_kind() const { return detail_; }  // UploadNetwork only
  std::uint16_t status() const { return status_; }             // Api only

 private:
  explicit AppError(Kind kind, std::string detail = {}, std::optional<net::HttpError> http = std::nullopt,
                    std::uint16_t status = 0)
      : kind_(kind), http_(std::move(http)), detail_(std::move(detail)), status_(status) {}

  Kind kind_;
  std::optional<net::HttpError> http_;
  std::string detail_;  // Io/Json/Db: raw error; UploadNetwork: kind; Api: message; Other: text
  std::uint16_t status_ = 0;
};

// The display text of an error: the rejection value of every command.
std::string error_text(const AppError& error);

// Turns an HTTP client error into Http, after one WARN record "网络请求失败，原始错误仅入日志" with the raw
// error (its address already stripped of query and user-info) in the field `error`.
AppError from_http_error(net::HttpError error);

// Turns an HTTP client error of a part upload into UploadNetwork, choosing the kind by the error's words
// ("timeout", "tls", "reset", "connect"), after one WARN record "分片上传网络失败，原始错误仅入日志".
AppError upload_network_error(net::HttpError error);

}  // namespace tessaro
