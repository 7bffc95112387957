// Structured logging: a target, a fixed message and named fields, filtered by target prefix and level.
// Records go to standard output, one line each: time, level, target, message, fields.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
  std::string_view key;
  std::string value;
};

// Comma-separated directives, each "target=level" or a bare level (the level of every other target).
// A record passes when its level is at least the level of the longest directive target that prefixes its
// target; with no matching directive, the bare level decides (none: everything is off).
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter default_filter();  // "tessaro=info,warn"
  bool allows(Level level, std::string_view target) const;
  const std::string& text() const { return text_; }

 private:
  std::vector<std::pair<std::string, Level>> targets_;
  std::optional<Level> fallback_;
  std::string text_;
};

// Colour is on unless NO_COLOR holds a non-empty value.
bool color_from_environment();
// The filter from TESSARO_LOG; unset or not a valid directive list: the default.
Filter filter_from_environment();

struct Config {
  Filter filter = Filter::default_filter();
  bool color = true;
};

// Installs the process-wide sink (standard output). Throws only if the sink cannot be created.
void install(Config config);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void flush();

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Error, t, m, f);
}

// The program's targets.
namespace target {
inline constexpr std::string_view app = "tessaro_desktop";
inline constexpr std::string_view commands = "tessaro_desktop::commands";
inline constexpr std::string_view error = "tessaro_desktop::error";
inline constexpr std::string_view sso = "tessaro_desktop::sso";
inline constexpr std::string_view updater = "tessaro_desktop::updater";
inline constexpr std::string_view window_behavior = "tessaro_desktop::window_behavior";
inline constexpr std::string_view framework = "framework";
}  // namespace target

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view key) const;
};

// Test aid: while alive, every record that passes the filter is also kept here.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  std::vector<Record> matching(std::string_view target, std::string_view message) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaro::log
