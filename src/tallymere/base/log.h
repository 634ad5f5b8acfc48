// Named loggers with printf-style templates, a stderr sink, and a capture sink for tests.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"

namespace tallymere::base {

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };
std::string level_name(Level level);  // "DEBUG", "INFO", "WARNING", "ERROR"

// One argument of a log template.
using LogArg = std::variant<std::int64_t, double, std::string, bool, std::nullptr_t>;

// Fills a printf-style template: %s (any value: integers without a point, reals as
// real_text, booleans "True"/"False", null "None"), %d and %i (integer part), %f %e %g
// with flags, width and precision (%.1f, %5.2f, %+d), %r (text in single quotes), %%.
// Too few arguments leave the rest of the template as it is; so do conversions it does not
// know. A value of the wrong kind for %d or %f is written as %s would write it.
std::string percent_format(std::string_view tmpl, const std::vector<LogArg>& args);

// A JSON value as the argument of its kind: numbers stay numbers (so "%.1f" works on them),
// containers become their one-line JSON text.
LogArg json_log_arg(const Json& value);

template <typename T>
LogArg to_log_arg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    return json_log_arg(Json(value));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return value.isoformat();
  } else if constexpr (std::is_same_v<T, Json>) {
    return json_log_arg(value);
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return std::string(value.what());
  } else {
    return std::string(std::string_view(value));
  }
}

struct LogRecord {
  std::string logger;  // dotted module name
  Level level;
  std::string message;    // the filled template
  std::string exception;  // "Kind: text" of an attached exception, else empty
};

// A sink receives log records (see LogCapture).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Records of level >= `level` reach standard error as "LEVEL logger: message" (and
// "  Kind: text" on a second line when an exception is attached), control characters
// escaped (escape_controls); default warning.
void set_log_level(Level level);
Level log_level();

// Describes an exception for a log record: "Kind: what()".
std::string describe_exception(const std::exception& e);
std::string describe_current_exception();
// The text of the exception being handled (what()), or "unknown error" for one that is not
// a std::exception; empty outside a handler.
std::string current_exception_text();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  template <typename... A>
  void debug(std::string_view tmpl, const A&... args) const {
    log(Level::debug, tmpl, args...);
  }
  template <typename... A>
  void info(std::string_view tmpl, const A&... args) const {
    log(Level::info, tmpl, args...);
  }
  template <typename... A>
  void warning(std::string_view tmpl, const A&... args) const {
    log(Level::warning, tmpl, args...);
  }
  template <typename... A>
  void error(std::string_view tmpl, const A&... args) const {
    log(Level::error, tmpl, args...);
  }
  // An error with the exception being handled attached (the "traceback" of a record).
  template <typename... A>
  void exception(std::string_view tmpl, const A&... args) const {
    log_with_exception(Level::error, tmpl, args...);
  }
  // A record of any level with the exception being handled attached.
  template <typename... A>
  void log_with_exception(Level level, std::string_view tmpl, const A&... args) const {
    if (!enabled(level)) return;
    emit(level, fill(tmpl, args...), describe_current_exception());
  }

  template <typename... A>
  void log(Level level, std::string_view tmpl, const A&... args) const {
    if (!enabled(level)) return;
    emit(level, fill(tmpl, args...), {});
  }

  // True when a record of this level would reach any sink.
  static bool enabled(Level level);

 private:
  // A template without arguments is the message as it stands ("100%" stays "100%").
  template <typename... A>
  static std::string fill(std::string_view tmpl, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return std::string(tmpl);
    } else {
      return percent_format(tmpl, {to_log_arg(args)...});
    }
  }
  void emit(Level level, std::string message, std::string exception) const;
  std::string name_;
};

// Collects every record while it lives (all levels, all loggers); for tests.
class LogCapture : public LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // Records of one level (and logger, when given).
  std::vector<LogRecord> at(Level level, std::string_view logger = {}) const;
  // True when some record of the level holds `text` in its message.
  bool contains(Level level, std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace tallymere::base
