#include "tallymere/base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/json_builder.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::base {
namespace {

void append_u_escape(std::string& out, unsigned code_unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", code_unit);
  out += buf;
}

// A string literal: quotes, backslashes and control characters escaped; with ensure_ascii
// everything outside printable ASCII as \uXXXX (surrogate pairs above U+FFFF). Bytes that
// are not UTF-8 become U+FFFD so the output is always valid JSON text.
bool is_plain_ascii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII other than quote and backslash goes out as it is, a run at a time.
    std::size_t run = i;
    while (run < s.size() && is_plain_ascii(s[run])) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    const char32_t c = step.valid ? step.code_point : U'\uFFFD';
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || (ensure_ascii && c >= 0x7F && c <= 0xFFFF)) {
          append_u_escape(out, c);
        } else if (ensure_ascii && c > 0xFFFF) {
          append_u_escape(out, 0xD800 + ((c - 0x10000) >> 10));
          append_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        } else if (step.valid) {
          out.append(s.substr(i, step.size));
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    i += step.size;
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(const JsonStyle& style)
      : style_(style),
        item_separator_(!style.item_separator.empty() ? style.item_separator
                        : style.indent < 0            ? ", "
                                                      : ",") {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object:
        write_object(value, depth);
        break;
      case Json::value_t::array:
        write_array(value, depth);
        break;
      case Json::value_t::string:
        write_string(out_, value.get_ref<const std::string&>(), style_.ensure_ascii);
        break;
      case Json::value_t::number_float:
        write_real(value.get<double>());
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::null:
        out_ += "null";
        break;
      default:
        throw TypeError(std::string("Object of type ") + value.type_name() +
                        " is not JSON serializable");
    }
  }

  std::string take() { return std::move(out_); }

  // Before an item: the separator after the previous one, then the line break when indented.
  void begin_item(bool first, int depth) {
    if (!first) out_ += item_separator_;
    newline(depth);
  }

  void newline(int depth) {
    if (style_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(style_.indent) * depth, ' ');
  }

  // A member's key and the separator after it.
  void key(std::string_view name) {
    write_string(out_, name, style_.ensure_ascii);
    out_ += style_.key_separator;
  }

  void put(char c) { out_ += c; }

  // Hands what is written so far to `sink` and starts again from nothing.
  void flush_to(TextSink& sink) {
    sink.write(out_);
    out_.clear();
  }

 private:
  void write_real(double x) {
    if (std::isfinite(x)) {
      out_ += real_text(x);
      return;
    }
    if (!style_.allow_nan)
      throw ValueError("Out of range float values are not JSON compliant: " + real_text(x));
    out_ += std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity");
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    const auto write_member = [&](const std::string& name, const Json& member) {
      begin_item(first, depth + 1);
      first = false;
      key(name);
      write(member, depth + 1);
    };
    if (style_.sort_keys) {
      std::vector<Json::const_iterator> items;
      for (auto it = value.begin(); it != value.end(); ++it) items.push_back(it);
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.key() < b.key(); });
      for (const auto& item : items) write_member(item.key(), item.value());
    } else {
      for (auto it = value.begin(); it != value.end(); ++it) write_member(it.key(), it.value());
    }
    newline(depth);
    out_ += '}';
  }

  void write_array(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      begin_item(first, depth + 1);
      write(item, depth + 1);
      first = false;
    }
    newline(depth);
    out_ += ']';
  }

  const JsonStyle& style_;
  const std::string item_separator_;
  std::string out_;
};

// The NaN and Infinity tokens are not JSON, so nlohmann's reader refuses them. Before
// parsing, each is replaced by a string literal of the same length (error positions stay
// right), and the reader's string events turn those strings back into numbers. `literals`
// lists every string literal in document order: empty for a real string, else the number it
// stands for.
struct NonFiniteTokens {
  std::string text;
  std::vector<std::optional<double>> literals;
  bool any = false;
};

NonFiniteTokens replace_non_finite_tokens(std::string_view text) {
  struct Token {
    std::string_view word, stand_in;
    double value;
  };
  static const Token kTokens[] = {{"-Infinity", "\"-Infini\"", -HUGE_VAL},
                                  {"Infinity", "\"Infini\"", HUGE_VAL},
                                  {"NaN", "\"N\"", std::nan("")}};
  NonFiniteTokens out{std::string(text), {}, false};
  bool in_string = false;
  for (std::size_t i = 0; i < out.text.size(); ++i) {
    const char c = out.text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.literals.push_back(std::nullopt);
      continue;
    }
    // Comments (where the reader allows them) hold neither tokens nor string literals. The
    // reader ends a line comment at a line break or a NUL byte.
    if (c == '/' && i + 1 < out.text.size() && (out.text[i + 1] == '/' || out.text[i + 1] == '*')) {
      const bool line = out.text[i + 1] == '/';
      const std::size_t end = line ? out.text.find_first_of(std::string_view("\n\r\0", 3), i + 2)
                                   : out.text.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = end + (line ? 0 : 1);
      continue;
    }
    for (const auto& token : kTokens) {
      if (std::string_view(out.text).substr(i, token.word.size()) != token.word) continue;
      out.text.replace(i, token.word.size(), token.stand_in);
      out.literals.push_back(token.value);
      out.any = true;
      i += token.word.size() - 1;
      break;
    }
  }
  return out;
}

// Builds the document of a text whose NaN and Infinity tokens were replaced: each string the
// reader meets is matched with the token pass's literal in the same place.
class NonFiniteBuilder : public JsonBuilder {
 public:
  NonFiniteBuilder(const NonFiniteTokens& tokens, bool refuse_duplicate_keys)
      : JsonBuilder(refuse_duplicate_keys), literals_(tokens.literals) {}

  bool string(string_t& value) {
    if (const auto number = stand_in(value)) return number_float(*number, value);
    return JsonBuilder::string(value);
  }
  bool key(string_t& name) {
    if (const auto number = stand_in(name))
      throw ValueError(real_text(*number) + " cannot be an object key");
    return JsonBuilder::key(name);
  }

 private:
  // The number a string read stands for; nullopt for a real string. The reader's strings
  // and the token pass's literals must match one for one: a mismatch would read a text as
  // a number.
  std::optional<double> stand_in(const std::string& text_read) {
    if (next_ >= literals_.size()) throw ValueError("cannot be read");
    const std::optional<double> number = literals_[next_++];
    if (number && text_read != (std::isnan(*number) ? "N" : *number > 0 ? "Infini" : "-Infini"))
      throw ValueError("cannot be read");
    return number;
  }

  const std::vector<std::optional<double>>& literals_;
  std::size_t next_ = 0;
};

std::string parse_error_text(const Json::parse_error& e) {
  std::string what = e.what();
  const auto end_of_id = what.find("] ");
  return "Invalid JSON text: " +
         (end_of_id == std::string::npos ? what : what.substr(end_of_id + 2));
}

}  // namespace

std::string dump_json(const Json& value, const JsonStyle& style) {
  Writer writer(style);
  writer.write(value, 0);
  return writer.take();
}

std::string dump_json_pretty(const Json& value, bool sort_keys) {
  JsonStyle style;
  style.indent = 2;
  style.sort_keys = sort_keys;
  return dump_json(value, style);
}

std::string dump_json_line(const Json& value, bool sort_keys) {
  JsonStyle style;
  style.sort_keys = sort_keys;
  return dump_json(value, style);
}

// The writer behind dump_json, kept from one piece to the next.
class JsonStreamWriter::Writer : public base::Writer {
  using base::Writer::Writer;
};

JsonStreamWriter::JsonStreamWriter(const JsonStyle& style, TextSink& out)
    : style_(style), writer_(std::make_unique<Writer>(style_)), out_(out) {}

JsonStreamWriter::~JsonStreamWriter() = default;

void JsonStreamWriter::place_item() {
  if (open_.empty() || after_key_) {
    after_key_ = false;
    return;
  }
  Level& level = open_.back();
  if (level.is_object) throw ValueError("A member of a JSON object needs its key first");
  writer_->begin_item(level.empty, static_cast<int>(open_.size()));
  level.empty = false;
}

void JsonStreamWriter::begin_object() {
  place_item();
  writer_->put('{');
  open_.push_back({true});
  flush();
}

void JsonStreamWriter::begin_list() {
  place_item();
  writer_->put('[');
  open_.push_back({false});
  flush();
}

void JsonStreamWriter::key(std::string_view name) {
  if (open_.empty() || !open_.back().is_object || after_key_)
    throw ValueError("A JSON key belongs in an open object, before its value");
  Level& level = open_.back();
  writer_->begin_item(level.empty, static_cast<int>(open_.size()));
  level.empty = false;
  writer_->key(name);
  after_key_ = true;
  flush();
}

void JsonStreamWriter::value(const Json& value) {
  place_item();
  writer_->write(value, static_cast<int>(open_.size()));
  flush();
}

void JsonStreamWriter::end() {
  if (open_.empty() || after_key_) throw ValueError("No JSON object or list to close here");
  const Level level = open_.back();
  open_.pop_back();
  if (!level.empty) writer_->newline(static_cast<int>(open_.size()));
  writer_->put(level.is_object ? '}' : ']');
  flush();
}

void JsonStreamWriter::flush() { writer_->flush_to(out_); }

namespace {

// Finds the first non-finite real below `value`; on the way back out, each level puts its own
// step in front of `path`, so nothing is built while every number is finite.
bool find_non_finite(const Json& value, std::string& path) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (find_non_finite(member, path)) {
        path.insert(0, "." + key);
        return true;
      }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (find_non_finite(value[i], path)) {
        path.insert(0, "[" + std::to_string(i) + "]");
        return true;
      }
  }
  return false;
}

}  // namespace

std::optional<std::string> non_finite_path(const Json& value, const std::string& root) {
  std::string path;
  if (!find_non_finite(value, path)) return std::nullopt;
  return root + path;
}

Json parse_json(std::string_view text, bool allow_comments, bool refuse_duplicate_keys) {
  try {
    // Most texts name no NaN or Infinity anywhere and need no token pass (nor its copy).
    if (text.find("NaN") != std::string_view::npos ||
        text.find("Infinity") != std::string_view::npos) {
      const NonFiniteTokens tokens = replace_non_finite_tokens(text);
      if (tokens.any) {
        NonFiniteBuilder builder(tokens, refuse_duplicate_keys);
        Json::sax_parse(tokens.text, &builder, Json::input_format_t::json, true, allow_comments);
        return builder.take();
      }
    }
    JsonBuilder builder(refuse_duplicate_keys);
    Json::sax_parse(text, &builder, Json::input_format_t::json, true, allow_comments);
    return builder.take();
  } catch (const Json::parse_error& e) {
    throw ValueError(parse_error_text(e));
  } catch (const Json::out_of_range& e) {  // a number beyond the range of a double: 1e999
    const std::string what = e.what();
    throw ValueError("Invalid JSON text: " + what.substr(what.find("] ") + 2));
  } catch (const ValueError& e) {  // too deep, a refused key, a token where a key goes
    throw ValueError(std::string("Invalid JSON text: ") + e.what());
  }
}

}  // namespace tallymere::base
