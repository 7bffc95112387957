/*
 * Carries one answer per command back through a sink. Copies of a Responder share one State;
 * resolving and rejecting both build an Answer and go through answer(), where an atomic flag lets
 * only the first reach the sink. The State's destructor uses the same flag to send a rejection
 * when the last copy goes away unanswered.
 */
#include "framework/ipc.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tessaro::framework {

namespace {
// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

// The returned view points into this request's headers: it is valid only while they live
// unchanged.
std::optional<std::string_view> InvokeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// Shared by all copies of one Responder. The destructor, and with it the sink, runs on whichever
// thread drops the last copy.
struct Responder::State {
  State(Sink s, std::string c) : sink(std::move(s)), command(std::move(c)) {}
  // Dropped unanswered: reject, so the page's promise settles.
  ~State() {
    if (!answered.exchange(true) && sink) {
      log::debug(log::target::framework, "command dropped without an answer", {{"command", command}});
      Answer a;
      a.kind = Answer::Kind::Rejection;
      a.json_text = to_json_text(nlohmann::json(fmt::format("command {} ended without an answer", command)));
      sink(std::move(a));
    }
  }
  Sink sink;
  std::string command;
  std::atomic<bool> answered{false};
};

Responder Responder::with_sink(Sink sink, std::string command) {
  return Responder(std::make_shared<State>(std::move(sink), std::move(command)));
}

void Responder::answer(Answer a) const {
  if (!state_) return;  // moved-from
  // The exchange reads and sets the flag in one step, so of two threads answering at once exactly
  // one sees false and goes on.
  if (state_->answered.exchange(true)) {
    log::debug(log::target::framework, "second answer ignored", {{"command", state_->command}});
    return;
  }
  if (state_->sink) state_->sink(std::move(a));
}

void Responder::resolve(const nlohmann::json& value) const { resolve_json_text(to_json_text(value)); }
void Responder::resolve(const nlohmann::ordered_json& value) const { resolve_json_text(to_json_text(value)); }

void Responder::resolve_json_text(std::string json_text) const {
  Answer a;
  a.kind = Answer::Kind::Json;
  a.json_text = std::move(json_text);
  answer(std::move(a));
}

void Responder::resolve_bytes(Bytes bytes) const {
  Answer a;
  a.kind = Answer::Kind::Bytes;
  a.bytes = std::move(bytes);
  answer(std::move(a));
}

void Responder::reject(std::string text) const {
  Answer a;
  a.kind = Answer::Kind::Rejection;
  // The text travels as a JSON string with its quotes escaped: no "x" becomes "no \"x\"".
  a.json_text = to_json_text(nlohmann::json(std::move(text)));
  answer(std::move(a));
}

// A moved-from responder counts as answered, since it can no longer send anything.
bool Responder::answered() const { return !state_ || state_->answered.load(); }
const std::string& Responder::command() const {
  // Static, so the returned reference stays valid when there is no State to refer to.
  static const std::string none;
  return state_ ? state_->command : none;
}

std::string command_not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string command_failed_text(std::string_view command) {
  return fmt::format("command {} failed: internal error", command);
}

std::string command_not_allowed_text(std::string_view command, std::string_view window_label, std::string_view origin) {
  return fmt::format("{} not allowed on window \"{}\" for origin {}: the permission set does not list it", command,
                     window_label, origin);
}

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessaro::framework
