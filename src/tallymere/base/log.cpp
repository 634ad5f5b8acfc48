/*
 * Fills printf-style templates with typed arguments and delivers the finished records to standard
 * error and to the live captures. percent_format walks the template, read_spec parses a
 * conversion, and convert hands the value to the text, integer or real formatter. Logger::emit
 * prints a record if its level allows, then passes it to the registered LogCapture objects. The
 * level and the capture count are atomics, so the check made before a message is built takes no
 * lock, while the capture list is touched only under captures_mutex.
 */
#include "tallymere/base/log.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

#include "tallymere/base/console.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::base {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::warning)};
// Mirrors the size of captures(). It changes under captures_mutex but is read without it, so
// logging with no capture alive skips the lock.
std::atomic<int> g_captures{0};

// The live captures; records are handed to them under this lock, so none is destroyed
// while it receives one.
std::mutex& captures_mutex() {
  static std::mutex m;
  return m;
}
std::vector<LogCapture*>& captures() {
  static std::vector<LogCapture*> list;
  return list;
}

// --- percent_format -------------------------------------------------------------------

// str() of a value.
std::string str(const LogArg& arg) {
  // One overload per alternative of LogArg, so a bool is written as a word and never slips into
  // the integer overload.
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return real_text(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(std::nullptr_t) const { return "None"; }
  };
  return std::visit(Visitor{}, arg);
}

// repr() of a value: text between quotes with backslash escapes, anything else as str().
std::string repr(const LogArg& arg) {
  const auto* text = std::get_if<std::string>(&arg);
  if (text == nullptr) return str(arg);
  // Double quotes are used only when the text holds a single quote and no double quote: it's
  // becomes "it's". Text with both kinds keeps single quotes and gets its inner ones escaped.
  const char quote = (contains(*text, "'") && !contains(*text, "\"")) ? '"' : '\'';
  std::string quoted;
  for (const char c : *text) {
    if (c == quote || c == '\\') quoted += '\\';
    quoted += c;
  }
  // Control characters are escaped last. Done before the loop, the backslashes of their escapes
  // would be doubled by it.
  return quote + escape_controls(quoted) + quote;
}

// One conversion: "%" flags width .precision conversion.
struct Spec {
  std::string flags;
  int width = 0;
  // -1 means no precision was given; 0 is a real one, as in %.0f.
  int precision = -1;
  char conversion = 0;
};

// Rebuilds a C format from the parsed parts and lets snprintf apply it: width 5, precision 1 and
// 'f' give "%5.1f", which turns 3.14159 into "  3.1". The length and conversion must match T,
// because snprintf cannot check a variadic argument.
template <typename T>
std::string c_format(const Spec& spec, const char* length, char conversion, T value) {
  std::string fmt = "%" + spec.flags;
  if (spec.width > 0) fmt += std::to_string(spec.width);
  if (spec.precision >= 0) fmt += "." + std::to_string(spec.precision);
  fmt += length;
  fmt += conversion;
  // The first call only measures. The buffer gets one byte more for the terminator that the second
  // call writes, and pop_back removes it again.
  const int size = std::snprintf(nullptr, 0, fmt.c_str(), value);
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt.c_str(), value);
  out.pop_back();
  return out;
}

// %s and %r: the text cut to the precision, padded to the width (counted in characters).
std::string format_text(const Spec& spec, std::string text) {
  if (spec.precision >= 0) text = utf8_prefix(text, static_cast<std::size_t>(spec.precision));
  const std::size_t length = utf8_length(text);
  // Returning here also keeps the unsigned subtraction below from wrapping when the text is longer
  // than the width.
  if (static_cast<std::size_t>(spec.width) <= length) return text;
  const std::string pad(spec.width - length, ' ');
  return contains(spec.flags, "-") ? text + pad : pad + text;
}

// Text and null have no numeric value and give nullopt; true counts as 1.0.
std::optional<double> real_of(const LogArg& arg) {
  if (const auto* v = std::get_if<double>(&arg)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&arg)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<bool>(&arg)) return *v ? 1.0 : 0.0;
  return std::nullopt;
}

// A 64-bit integer is printed directly, since a detour through double would lose digits above
// 2^53. Booleans and reals go through real_of, so true prints 1 and -3.7 prints -3.
std::string format_integer(const Spec& spec, const LogArg& arg) {
  const auto* integer = std::get_if<std::int64_t>(&arg);
  std::optional<double> real = real_of(arg);
  // Reals are cut toward zero; past the 64-bit range their whole digits are printed.
  if (integer != nullptr) return c_format(spec, "ll", 'd', static_cast<long long>(*integer));
  if (!real || !std::isfinite(*real)) return format_text(spec, str(arg));
  const double whole = std::trunc(*real);
  // The bound lies just under 2^63 (about 9.22e18), so the cast stays in range; casting a larger
  // real would be undefined. 1e20 takes the fixed() path instead.
  if (std::fabs(whole) < 9.2e18) return c_format(spec, "ll", 'd', static_cast<long long>(whole));
  return format_text(spec, fixed(whole, 0));
}

std::string format_real(const Spec& spec, const LogArg& arg) {
  std::optional<double> real = real_of(arg);
  if (!real) return format_text(spec, str(arg));
  // C prints a negative NaN as "-nan"; the sign of a NaN means nothing.
  return c_format(spec, "", spec.conversion, std::isnan(*real) ? std::fabs(*real) : *real);
}

// Reads the conversion that starts at tmpl[i] == '%'; nullopt when it is none we know.
std::optional<Spec> read_spec(std::string_view tmpl, std::size_t& i) {
  // The scan runs on j, and i moves only on success, to the conversion letter, so the caller's ++i
  // steps past it. On failure i still points at the '%'.
  Spec spec;
  std::size_t j = i + 1;
  while (j < tmpl.size() && contains("-+ #0", tmpl.substr(j, 1))) spec.flags += tmpl[j++];
  const auto number = [&] {
    int n = 0;
    // Digits stop being taken once n reaches 10000, so n is at most 99999 and cannot overflow. A
    // longer number leaves a digit where the conversion letter belongs, and the template text then
    // stays as it is.
    while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9' && n < 10000)
      n = n * 10 + (tmpl[j++] - '0');
    return n;
  };
  spec.width = number();
  if (j < tmpl.size() && tmpl[j] == '.') {
    ++j;
    spec.precision = number();
  }
  while (j < tmpl.size() && contains("hlL", tmpl.substr(j, 1))) ++j;
  // Length modifiers were skipped without being stored: c_format adds the one that fits the
  // value's real type, so %ld and %d act alike.
  if (j >= tmpl.size() || !contains("srdiufFeEgG", tmpl.substr(j, 1))) return std::nullopt;
  spec.conversion = tmpl[j];
  i = j;
  return spec;
}

std::string convert(const Spec& spec, const LogArg& arg) {
  switch (spec.conversion) {
    case 's':
      return format_text(spec, str(arg));
    case 'r':
      return format_text(spec, repr(arg));
    case 'd':
    case 'i':
    case 'u':
      return format_integer(spec, arg);
    default:
      return format_real(spec, arg);
  }
}

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. If it fails, the
  // raw type name is used.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

// One line per record (and one for its exception): control characters from AWS data in a
// message can neither start a line of their own nor drive the terminal.
void write_stderr(const LogRecord& record) {
  std::string text = level_name(record.level) + " " + record.logger + ": " +
                     escape_controls(record.message) + "\n";
  if (!record.exception.empty()) text += "  " + escape_controls(record.exception) + "\n";
  write_stderr_lines(text);
}

}  // namespace

std::string level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
  }
  // Reached for a value outside the enumerators: 35 gives "LEVEL 35".
  return "LEVEL " + std::to_string(static_cast<int>(level));
}

std::string percent_format(std::string_view tmpl, const std::vector<LogArg>& args) {
  std::string out;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') {
      out += tmpl[i];
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    const std::size_t start = i;
    const std::optional<Spec> spec = read_spec(tmpl, i);
    // Only the '%' is written and no argument is used up; the characters after it follow as plain
    // text.
    if (!spec) {
      out += '%';
      continue;
    }
    // start was saved because read_spec has already moved i. The rest is copied raw, so a later %%
    // stays doubled. Surplus arguments, by contrast, are ignored.
    if (next_arg == args.size()) return out.append(tmpl.substr(start));
    out += convert(*spec, args[next_arg++]);
  }
  return out;
}

LogArg json_log_arg(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(n);
      // Above the int64 maximum the digits are kept as text, because a cast would turn them
      // negative. format_integer writes such text unchanged.
      return std::to_string(n);
    }
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      return dump_json_line(value);
  }
}

void set_log_level(Level level) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level log_level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

std::string describe_exception(const std::exception& e) {
  const auto* own = dynamic_cast<const Error*>(&e);
  // typeid on a reference yields the dynamic type, so a std::runtime_error passed as
  // std::exception is still named as such.
  const std::string kind = own != nullptr ? own->kind() : demangled(typeid(e).name());
  return kind + ": " + e.what();
}

std::string describe_current_exception() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return {};
  try {
    // Rethrowing brings the type back for the catch clauses to sort. The null check above must
    // come first, as there is nothing to rethrow outside a handler.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return describe_exception(e);
  } catch (...) {
    return "UnknownError: an exception of unknown type";
  }
}

std::string current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return {};
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool Logger::enabled(Level level) {
  // One live capture opens every level, since captures also take records that standard error would
  // drop.
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed) ||
         g_captures.load(std::memory_order_relaxed) > 0;
}

void Logger::emit(Level level, std::string message, std::string exception) const {
  const LogRecord record{name_, level, std::move(message), std::move(exception)};
  // The level is tested again because enabled() may have said yes only for the sake of a capture.
  if (level >= log_level()) write_stderr(record);
  if (g_captures.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(captures_mutex());
  // captures_mutex is held while each capture takes its own mutex_. Code inside write() must
  // therefore not log or create a capture, as this lock is not recursive.
  for (LogCapture* capture : captures()) capture->write(record);
}

LogCapture::LogCapture() {
  std::lock_guard lock(captures_mutex());
  captures().push_back(this);
  g_captures.fetch_add(1);
}

LogCapture::~LogCapture() {
  // Waits for an emit that is handing out a record. The members are destroyed after this body, so
  // records_ outlives the registration.
  std::lock_guard lock(captures_mutex());
  captures().erase(std::find(captures().begin(), captures().end(), this));
  g_captures.fetch_sub(1);
}

void LogCapture::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
  // The caller gets a copy made under the lock and can walk it while other threads go on logging.
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::at(Level level, std::string_view logger) const {
  std::lock_guard lock(mutex_);
  std::vector<LogRecord> out;
  for (const auto& r : records_)
    if (r.level == level && (logger.empty() || r.logger == logger)) out.push_back(r);
  return out;
}

bool LogCapture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
    // The qualifier is needed because the member contains hides the free function.
    return r.level == level && base::contains(r.message, text);
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace tallymere::base
