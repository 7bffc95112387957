/*
 * Builds errors and renders them as a display text, a debug form and the raw source text.
 * from_http_error and upload_network_error stand in front of the factories for HTTP failures: they
 * log the raw error, then move it into the AppError. The single detail string plays a different
 * role per kind, so the rendering methods switch on the kind before they read it.
 */
#include "error/app_error.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace tessaro {

AppError AppError::http(net::HttpError source) { return AppError(Kind::Http, {}, std::move(source)); }

AppError AppError::upload_network(std::string kind, net::HttpError source) {
  return AppError(Kind::UploadNetwork, std::move(kind), std::move(source));
}

AppError AppError::io(std::string detail) { return AppError(Kind::Io, std::move(detail)); }

// With `what` "open a.txt" and a missing file the detail is "open a.txt: No such file or
// directory"; with an empty `what` it is the bare system message. text() leaves this detail out,
// debug() and source_text() give it.
AppError AppError::io(std::error_code code, std::string_view what) {
  return io(what.empty() ? code.message() : fmt::format("{}: {}", what, code.message()));
}

AppError AppError::json(std::string detail) { return AppError(Kind::Json, std::move(detail)); }

AppError AppError::db(std::string detail) { return AppError(Kind::Db, std::move(detail)); }

AppError AppError::api(std::uint16_t status, std::string message) {
  return AppError(Kind::Api, std::move(message), std::nullopt, status);
}

AppError AppError::other(std::string text) { return AppError(Kind::Other, std::move(text)); }

std::string AppError::text() const {
  switch (kind_) {
    case Kind::Http: return "网络请求失败，请稍后重试";
    case Kind::UploadNetwork: return fmt::format("UPLOAD_NETWORK:{}:网络请求失败，请稍后重试", detail_);
    case Kind::Io: return "文件读写失败";
    case Kind::Json: return "数据解析失败";
    case Kind::Db: return "本地数据库错误";
    case Kind::Api: return fmt::format("服务端返回错误 {}：{}", status_, detail_);
    case Kind::Other: return detail_;
  }
  // Every enumerator has returned above, so this serves only a value outside the enum.
  return detail_;
}

std::string AppError::debug() const {
  switch (kind_) {
    // http_ is dereferenced without a check here and in source_text(): the factories for Http and
    // UploadNetwork both demand an HttpError. Any new way to build these kinds must keep that
    // rule.
    case Kind::Http: return fmt::format("Http({:?})", http_->display());
    case Kind::UploadNetwork:
      return fmt::format("UploadNetwork {{ kind: {:?}, source: {:?} }}", detail_, http_->display());
    case Kind::Io: return fmt::format("Io({:?})", detail_);
    case Kind::Json: return fmt::format("Json({:?})", detail_);
    case Kind::Db: return fmt::format("Db({:?})", detail_);
    case Kind::Api: return fmt::format("Api {{ status: {}, message: {:?} }}", status_, detail_);
    case Kind::Other: return fmt::format("Other({:?})", detail_);
  }
  return {};
}

std::optional<std::string> AppError::source_text() const {
  switch (kind_) {
    case Kind::Http:
    case Kind::UploadNetwork: return http_->display();
    case Kind::Io:
    case Kind::Json:
    case Kind::Db: return detail_;
    case Kind::Api:
    case Kind::Other: return std::nullopt;
  }
  return std::nullopt;
}

std::string error_text(const AppError& error) { return error.text(); }

AppError from_http_error(net::HttpError error) {
  // The record is written first because the next line moves the error away.
  log::warn(log::target::error, "网络请求失败，原始错误仅入日志", {{"error", error.display()}});
  return AppError::http(std::move(error));
}

AppError upload_network_error(net::HttpError error) {
  auto contains_any = [](const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (text.find(w) != std::string::npos) return true;
    return false;
  };
  auto text = error.search_text();
  // The first match wins: the timeout flag beats all words, and "ssl connection closed" gives
  // "tls", not "reset". The search is case-sensitive, and text with none of the words falls
  // through to "connect".
  std::string kind = error.timed_out                                          ? "timeout"
                     : contains_any(text, {"tls", "certificate", "ssl"})      ? "tls"
                     : contains_any(text, {"reset", "broken pipe", "closed"}) ? "reset"
                                                                              : "connect";
  log::warn(log::target::error, "分片上传网络失败，原始错误仅入日志", {{"kind", kind}, {"error", error.display()}});
  return AppError::upload_network(std::move(kind), std::move(error));
}

}  // namespace tessaro
