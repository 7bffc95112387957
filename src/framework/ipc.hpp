// Command requests from the page and their one-shot answers.
//
// A page call `invoke(command, args, {headers})` becomes an InvokeRequest plus a Responder. The request
// holds the arguments (a JSON object, or the raw body when the page sent bytes) and the request headers.
// The Responder carries exactly one answer back: a JSON value, raw bytes, or a rejection text. It may be
// copied and answered from any thread; the first answer wins, later ones are ignored, and an answer that
// arrives after the page is gone does nothing. If every copy is dropped without an answer, the call is
// rejected (so a page call never hangs on a lost answer; a process that ends never drops it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::framework {

class AppHandle;

using Bytes = std::vector<std::uint8_t>;

struct InvokeRequest {
  std::string command;       // "device_id", "plugin:window|minimize"
  std::string window_label;  // "main"
  std::string origin;        // "tessaro://localhost"
  // The arguments: a JSON value (normally an object) or the raw request body.
  std::variant<nlohmann::json, Bytes> body = nlohmann::json::object();
  // Request headers with lower-case names, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  bool has_raw_body() const { return std::holds_alternative<Bytes>(body); }
  // The first header of this name (case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One answer as it travels back to the page.
struct Answer {
  enum class Kind { Json, Bytes, Rejection };
  Kind kind = Kind::Json;
  std::string json_text;  // Json: the serialised value; Rejection: the text, serialised as a JSON string
  Bytes bytes;            // Bytes only
};

class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  // A responder that hands its answer to `sink` (on the answering thread). The framework makes one per
  // page request; tests of commands make their own.
  static Responder with_sink(Sink sink, std::string command = {});

  // JSON answers. The ordered form keeps key order as built.
  void resolve(const nlohmann::json& value) const;
  void resolve(const nlohmann::ordered_json& value) const;
  void resolve(std::nullptr_t) const { resolve_json_text("null"); }
  // An answer that is already serialised JSON.
  void resolve_json_text(std::string json_text) const;
  // A raw answer: the page receives an ArrayBuffer.
  void resolve_bytes(Bytes bytes) const;
  // A rejection: the page's promise rejects with this text.
  void reject(std::string text) const;

  bool answered() const;
  const std::string& command() const;

 private:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void answer(Answer answer) const;
  std::shared_ptr<State> state_;
};

// The framework's own rejection texts.
std::string command_not_found_text(std::string_view command);
// The generic text of a command whose handler or task ended in an exception (the details go to the log only).
std::string command_failed_text(std::string_view command);
std::string command_not_allowed_text(std::string_view command, std::string_view window_label, std::string_view origin);

// Serialises a JSON value for an answer or an event payload; invalid UTF-8 in strings becomes U+FFFD
// instead of throwing.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace tessaro::framework
