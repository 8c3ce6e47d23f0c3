// The one JSON writer. Two layouts: compact (API answers, panel bodies) and two-space indented
// (sing-box documents, router configuration, the key tool). Typed records write their members in
// field order by calling key()/value functions in sequence; objects built from hash maps use
// JsonValue, whose object members are kept sorted by byte order.
//
// Strings: quote, backslash and control characters escaped; <, >, & as \u003c \u003e \u0026;
// U+2028 and U+2029 as \u2028 \u2029; invalid UTF-8 bytes as \ufffd; all else as UTF-8.
// Doubles: shortest text that reads back to the same double, plain decimal for 1e-6 <= |x| < 1e21
// (12.5, 100), exponent form outside (1e-07, 1e+21); NaN and infinities are written as null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/timefmt.h"

namespace kerv {

// Appends s as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view s);
// Appends the number forms above.
void appendJsonDouble(std::string& out, double v);
void appendJsonInt(std::string& out, int64_t v);

class JsonWriter {
 public:
  // indent=false: compact; indent=true: two spaces per level, each member/element on its own line,
  // empty containers as [] / {} on their member's line, no newline after the last brace.
  explicit JsonWriter(bool indent = false);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next object member; the value call that follows completes it.
  void key(std::string_view name);

  void string(std::string_view v);
  void integer(int64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  // RFC 3339 text of the time (formatRFC3339).
  void time(const Time& t);
  // Inserts an already valid compact JSON text as the next value (it is re-indented when indent
  // is on). The caller guarantees validity.
  void raw(std::string_view json);

  // Convenience for typed records: key + value.
  // clang-format off
  void member(std::string_view name, std::string_view v) { key(name); string(v); }
  void member(std::string_view name, const char* v) { key(name); string(v); }
  void member(std::string_view name, int64_t v) { key(name); integer(v); }
  void member(std::string_view name, int v) { key(name); integer(v); }
  void member(std::string_view name, long long v) { key(name); integer(v); }
  // Counts and sizes; values above INT64_MAX do not occur in the agent's documents.
  void member(std::string_view name, unsigned v) { key(name); integer(v); }
  void member(std::string_view name, unsigned long v) { key(name); integer(int64_t(v)); }
  void member(std::string_view name, bool v) { key(name); boolean(v); }
  void member(std::string_view name, double v) { key(name); number(v); }
  void member(std::string_view name, const Time& v) { key(name); time(v); }
  // clang-format on
  void member(std::string_view name, const std::vector<std::string>& v);
  // Writes a list of strings as the next value: the same bytes as beginArray(), string() per
  // item and endArray(), filled in one pass (routing lists of 100,000 entries).
  void stringArray(const std::vector<std::string>& items);

  // The text written so far; take() moves it out and leaves the writer empty.
  const std::string& str() const { return out_; }
  std::string take();
  // Pre-sizes the output buffer (large documents).
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  bool indent_;
  // One entry per open container: true while it is still empty.
  std::vector<bool> empty_;
  bool afterKey_ = false;
};

// A dynamic JSON value for objects built from hash maps: object members sorted by byte order.
struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
  // monostate is null. RawJson is a pre-rendered compact JSON text embedded as is.
  struct RawJson {
    std::string text;
  };
  std::variant<std::monostate, bool, int64_t, double, std::string, Time, JsonArray, JsonObject,
               RawJson>
      v;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v(b) {}
  JsonValue(int i) : v(int64_t{i}) {}
  JsonValue(int64_t i) : v(i) {}
  JsonValue(long long i) : v(int64_t(i)) {}
  JsonValue(unsigned i) : v(int64_t{i}) {}
  JsonValue(unsigned long i) : v(static_cast<int64_t>(i)) {}  // size_t counts
  JsonValue(double d) : v(d) {}
  JsonValue(const char* s) : v(std::string(s)) {}
  JsonValue(std::string s) : v(std::move(s)) {}
  JsonValue(std::string_view s) : v(std::string(s)) {}
  JsonValue(Time t) : v(std::move(t)) {}
  JsonValue(JsonArray a) : v(std::move(a)) {}
  // A list of texts as an array (an empty list gives [], never null).
  JsonValue(const std::vector<std::string>& list) : v(JsonArray(list.begin(), list.end())) {}
  JsonValue(JsonObject o) : v(std::move(o)) {}
  JsonValue(RawJson r) : v(std::move(r)) {}
};

// Writes a dynamic value through a writer (as the next value).
void writeJson(JsonWriter& w, const JsonValue& value);
// Whole-document helpers.
std::string toJson(const JsonValue& value);          // compact
std::string toJsonIndented(const JsonValue& value);  // two-space indentation

}  // namespace kerv
