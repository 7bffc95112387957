/*
 * Turns leveled records with key/value fields into text lines on stdout and copies them to live
 * captures. write() asks enabled() first, which applies the installed filter, or the default one
 * while only captures exist; a passing record goes to the captures and then, once install() has
 * run, to the sink. The sink and the capture list are process-wide, each behind its own mutex, and
 * write() releases the capture lock before it takes the sink lock. Filters come from directive
 * text, normally read from the environment, in which the longest matching target prefix decides
 * the threshold.
 */
#include "log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace tessaro::log {

struct Capture::State {
  std::vector<Record> records;  // guarded by capture_mutex
};

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Sink {
  Filter filter = Filter::default_filter();
  bool color = true;
  std::shared_ptr<spdlog::logger> out;
};

// Loggers hold this shared for as long as they use the sink; install() takes it exclusively
// because replacing the pointer destroys the old Sink.
std::shared_mutex sink_mutex;
std::unique_ptr<Sink> sink;  // null until install(): records then go nowhere but captures

std::mutex capture_mutex;
std::vector<std::shared_ptr<Capture::State>> captures;
// Changes together with the list under capture_mutex, but is read without that lock, so write()
// can skip copying a record when nobody captures.
std::atomic<int> capture_count{0};

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

// A field value is written bare when it is one plain word, else quoted with escapes.
void append_value(std::string& line, std::string_view value) {
  // The cast to unsigned keeps UTF-8 bytes from 0x80 up out of the control range where char is
  // signed. An empty value is not plain and comes out as "", so the key never stands before
  // nothing.
  bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '\\' || c == '=' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) {
    line += value;
    return;
  }
  line += '"';
  for (char c : value) {
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) line += fmt::format("\\u{:04x}", c);
        else line += c;
    }
  }
  line += '"';
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // Seconds and fraction come from the same clock reading, so they cannot disagree when a second
  // rolls over between two calls.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Splits at commas; an entry with '=' adds a target rule, one without sets the fallback level,
// where the last one wins. "tessaro=info,warn" gives the rule tessaro at Info and the fallback
// Warn. One bad entry rejects the whole text, and so does a trailing comma: "warn," leaves an
// empty second entry.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  filter.text_ = std::string(directives);
  if (trim(directives).empty()) return std::nullopt;
  while (true) {
    auto comma = directives.find(',');
    auto directive = trim(directives.substr(0, comma));
    if (directive.empty()) return std::nullopt;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      filter.fallback_ = level;
    } else {
      auto target = trim(directive.substr(0, eq));
      auto level = parse_level(trim(directive.substr(eq + 1)));
      if (target.empty() || !level || target.find('=') != std::string_view::npos) return std::nullopt;
      filter.targets_.emplace_back(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

// The result is dereferenced unchecked, so this literal must stay parseable.
Filter Filter::default_filter() { return *parse("tessaro=info,warn"); }

bool Filter::allows(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& entry : targets_) {
    // Targets match as plain text prefixes. With rules a=warn and a::b=debug, target a::b::c takes
    // Debug whatever their order; of two equal prefixes the earlier one stays.
    if (target.substr(0, entry.first.size()) == entry.first && (!best || entry.first.size() > best->first.size()))
      best = &entry;
  }
  // With neither a matching rule nor a fallback there is no threshold, and the record is dropped.
  auto threshold = best ? std::optional(best->second) : fallback_;
  return threshold && *threshold != Level::Off && level >= *threshold;
}

bool color_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves color on.
  return value == nullptr || value[0] == '\0';
}

Filter filter_from_environment() {
  const char* value = std::getenv("TESSARO_LOG");
  if (value == nullptr) return Filter::default_filter();
  auto parsed = Filter::parse(value);
  return parsed ? *parsed : Filter::default_filter();
}

void install(Config config) {
  auto out = std::make_shared<spdlog::logger>("tessaro", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // write() builds the complete line itself, so spdlog adds only the line end. The trace level
  // keeps spdlog from filtering a second time, and flushing at trace pushes out each line as it is
  // logged.
  out->set_pattern("%v");
  out->set_level(spdlog::level::trace);
  out->flush_on(spdlog::level::trace);
  std::unique_lock lock(sink_mutex);
  sink = std::make_unique<Sink>(Sink{std::move(config.filter), config.color, std::move(out)});
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(sink_mutex);
  if (sink) return sink->filter.allows(level, target);
  // Before install (tests): records pass the default filter so captures see what the program would log.
  return capture_count.load() > 0 && Filter::default_filter().allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  if (capture_count.load() > 0) {
    Record record{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) record.fields.emplace_back(std::string(f.key), f.value);
    // The guard ends with this block, before the sink lock is taken below.
    std::lock_guard lock(capture_mutex);
    for (auto& state : captures) state->records.push_back(record);
  }
  std::shared_lock lock(sink_mutex);
  // Checked again because enabled() also passes records when only a capture exists, and its lock
  // is already released.
  if (!sink) return;
  std::string line = timestamp();
  line += ' ';
  if (sink->color) line += level_color(level);
  line += fmt::format("{:>5}", level_name(level));
  if (sink->color) line += "\x1b[0m\x1b[2m";
  line += ' ';
  line += target;
  line += ':';
  if (sink->color) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (sink->color) line += "\x1b[3m";
    line += f.key;
    if (sink->color) line += "\x1b[0m";
    line += '=';
    append_value(line, f.value);
  }
  // Passed as a ready string, not a format, so braces in a message stay as they are. The spdlog
  // level is the same for every record; the real one is already in the text.
  sink->out->info(line);
}

void flush() {
  std::shared_lock lock(sink_mutex);
  if (sink) sink->out->flush();
}

std::string Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  // A missing key and an empty value look the same to the caller; with duplicate keys the first
  // wins.
  return {};
}

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(capture_mutex);
  captures.push_back(state_);
  capture_count.fetch_add(1);
}

Capture::~Capture() {
  std::lock_guard lock(capture_mutex);
  // Removes by pointer identity, so other live captures keep their records.
  captures.erase(std::remove(captures.begin(), captures.end(), state_), captures.end());
  capture_count.fetch_sub(1);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(capture_mutex);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  return state_->records;
}

std::vector<Record> Capture::matching(std::string_view target, std::string_view message) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.target == target && r.message == message) out.push_back(r);
  return out;
}

}  // namespace tessaro::log
