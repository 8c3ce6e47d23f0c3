// JSON reading for request bodies, panel answers and log lines. A small validating scanner finds
// the first JSON value of a text (and words syntax errors the way operators know them from the
// panel's own tooling: "invalid character 'x' looking for beginning of value", "unexpected EOF");
// only that prefix is handed to simdjson's DOM parser, so whatever trails it never matters. The
// decoded tree is then mapped onto FieldBindings with the agent's matching and type rules.
#include "support/json_read.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/json_write.h"

namespace kerv {
namespace {

// How a byte is shown inside an error text: 'x', '\n', '\x01', '\''.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        static const char kHex[] = "0123456789abcdef";
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else {
        // A stray byte is shown as the Latin-1 character of the same number.
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  s += "'";
  return s;
}

std::unexpected<Error> invalidChar(unsigned char c, std::string_view context) {
  return fail("invalid character " + quoteChar(c) + " " + std::string(context));
}

std::unexpected<Error> unexpectedEOF() { return fail("unexpected EOF"); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Nesting deeper than this is refused rather than risking the parser's own limit.
constexpr size_t kMaxDepth = 1000;

// Scans one string starting at text[pos] == '"'; returns the position after the closing quote.
Result<size_t> scanString(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  while (i < text.size()) {
    unsigned char c = text[i];
    if (c == '"') return i + 1;
    if (c < 0x20) return invalidChar(c, "in string literal");
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i >= text.size()) return unexpectedEOF();
    char e = text[i];
    if (e == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i >= text.size()) return unexpectedEOF();
        if (!isHex(text[i])) return invalidChar(text[i], "in \\u hexadecimal character escape");
      }
      ++i;
    } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
      ++i;
    } else {
      return invalidChar(e, "in string escape code");
    }
  }
  return unexpectedEOF();
}

// Scans one number starting at text[pos] ('-' or a digit); returns the position after it. A number
// ends at the first byte that cannot continue it ("01" is the number 0 followed by other text).
Result<size_t> scanNumber(std::string_view text, size_t pos) {
  size_t i = pos;
  auto at = [&](size_t k) -> int { return k < text.size() ? (unsigned char)text[k] : -1; };
  if (at(i) == '-') {
    ++i;
    if (at(i) < 0) return unexpectedEOF();
    if (!isDigit(text[i])) return invalidChar(text[i], "in numeric literal");
  }
  if (at(i) == '0') {
    ++i;
  } else {
    while (at(i) >= 0 && isDigit(text[i])) ++i;
  }
  if (at(i) == '.') {
    ++i;
    if (at(i) < 0) return unexpectedEOF();
    if (!isDigit(text[i])) return invalidChar(text[i], "after decimal point in numeric literal");
    while (at(i) >= 0 && isDigit(text[i])) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (at(i) < 0) return unexpectedEOF();
    if (!isDigit(text[i])) return invalidChar(text[i], "in exponent of numeric literal");
    while (at(i) >= 0 && isDigit(text[i])) ++i;
  }
  return i;
}

Result<size_t> scanLiteral(std::string_view text, size_t pos, std::string_view word) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos + k >= text.size()) return unexpectedEOF();
    if (text[pos + k] != word[k]) {
      return invalidChar(text[pos + k], "in literal " + std::string(word) + " (expecting " +
                                            quoteChar(word[k]) + ")");
    }
  }
  return pos + word.size();
}

// Scans one scalar or the opening of a container at text[pos] (not white space). For a container
// the position after its opening bracket is returned and open is set.
Result<size_t> scanValueStart(std::string_view text, size_t pos, char& open) {
  open = 0;
  char c = text[pos];
  switch (c) {
    case '{':
    case '[':
      open = c;
      return pos + 1;
    case '"':
      return scanString(text, pos);
    case 't':
      return scanLiteral(text, pos, "true");
    case 'f':
      return scanLiteral(text, pos, "false");
    case 'n':
      return scanLiteral(text, pos, "null");
    default:
      if (c == '-' || isDigit(c)) return scanNumber(text, pos);
      return invalidChar(c, "looking for beginning of value");
  }
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// --- Decoding -----------------------------------------------------------------------------------

// Go's name of a JSON value's kind, as used in type errors.
std::string kindOf(JsonElement e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    case simdjson::dom::element_type::INT64:
      return "number " + std::to_string(int64_t(e));
    case simdjson::dom::element_type::UINT64:
      return "number " + std::to_string(uint64_t(e));
    case simdjson::dom::element_type::DOUBLE: {
      std::string s = "number ";
      appendJsonDouble(s, double(e));
      return s;
    }
  }
  return "value";
}

std::unexpected<Error> typeError(JsonElement e, std::string_view field, std::string_view type) {
  std::string m = "json: cannot unmarshal " + kindOf(e) + " into Go ";
  if (field.empty()) {
    m += "value";
  } else {
    m += "struct field ";
    m += field;
  }
  m += " of type ";
  m += type;
  return fail(std::move(m));
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<int64_t> readInt64(JsonElement e, std::string_view field, std::string_view type) {
  if (e.type() == simdjson::dom::element_type::INT64) return int64_t(e);
  return typeError(e, field, type);
}

// Stores one present, non-null value into its target.
struct Assign {
  JsonElement e;
  std::string_view field;

  Result<> operator()(std::string* t) const {
    if (e.type() != simdjson::dom::element_type::STRING) return typeError(e, field, "string");
    *t = std::string(std::string_view(e));
    return {};
  }
  Result<> operator()(int64_t* t) const {
    auto v = readInt64(e, field, "int64");
    if (!v) return std::unexpected(v.error());
    *t = *v;
    return {};
  }
  Result<> operator()(int* t) const {
    auto v = readInt64(e, field, "int");
    if (!v) return std::unexpected(v.error());
    if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
      return typeError(e, field, "int");
    }
    *t = int(*v);
    return {};
  }
  Result<> operator()(bool* t) const {
    if (e.type() != simdjson::dom::element_type::BOOL) return typeError(e, field, "bool");
    *t = bool(e);
    return {};
  }
  Result<> operator()(double* t) const {
    switch (e.type()) {
      case simdjson::dom::element_type::INT64:
        *t = double(int64_t(e));
        return {};
      case simdjson::dom::element_type::UINT64:
        *t = double(uint64_t(e));
        return {};
      case simdjson::dom::element_type::DOUBLE:
        *t = double(e);
        return {};
      default:
        return typeError(e, field, "float64");
    }
  }
  Result<> operator()(Time* t) const {
    if (e.type() != simdjson::dom::element_type::STRING) {
      return fail("Time.UnmarshalJSON: input is not a JSON string");
    }
    auto parsed = parseRFC3339(std::string_view(e));
    if (!parsed) return std::unexpected(parsed.error());
    *t = std::move(*parsed);
    return {};
  }
  Result<> operator()(std::vector<std::string>* t) const {
    if (e.type() != simdjson::dom::element_type::ARRAY) return typeError(e, field, "[]string");
    std::vector<std::string> items;
    for (JsonElement item : simdjson::dom::array(e)) {
      if (item.type() == simdjson::dom::element_type::NULL_VALUE) {
        // A null element leaves its slot at the empty text, as a null member does.
        items.emplace_back();
      } else if (item.type() == simdjson::dom::element_type::STRING) {
        items.emplace_back(std::string_view(item));
      } else {
        return typeError(item, field, "string");
      }
    }
    *t = std::move(items);
    return {};
  }
  Result<> operator()(std::optional<int64_t>* t) const {
    auto v = readInt64(e, field, "int64");
    if (!v) return std::unexpected(v.error());
    *t = *v;
    return {};
  }
  Result<> operator()(const JsonCustomField& fn) const { return fn(e); }
};

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one (overlong
// forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned { return k < s.size() ? (unsigned char)s[k] : 0u; };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return (b(k) & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    unsigned c1 = b(i + 1);
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xe0 && c1 < 0xa0) return 0;
    if (c == 0xed && c1 >= 0xa0) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned c1 = b(i + 1);
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xf0 && c1 < 0x90) return 0;
    if (c == 0xf4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, as the panel and sing-box
// expect their texts to be read (rather than refusing the whole value).
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// simdjson refuses integer literals beyond 64 bits, which JSON allows and which our own writer
// produces for large doubles (1e20 is written "100000000000000000000"). Such literals outside
// strings get ".0" appended so that they read as doubles, as Go reads them. nullopt when the text
// holds none (the parse error was about something else).
std::optional<std::string> widenOverlongIntegers(std::string_view text) {
  std::string out;
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      auto end = scanString(text, i);
      size_t stop = end ? *end : text.size();
      out.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      out += c;
      ++i;
      continue;
    }
    auto end = scanNumber(text, i);
    if (!end || *end <= i) {
      out += c;
      ++i;
      continue;
    }
    std::string_view number = text.substr(i, *end - i);
    out.append(number);
    i += number.size();
    bool negative = number.front() == '-';
    std::string_view digits = number.substr(negative ? 1 : 0);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
      out += ".0";
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Parses text's first value with the thread's parser and calls fn with it. A nested call (fn
// decoding another text) gets a parser of its own, so the outer tree stays valid.
Result<> parseFirstValue(std::string_view text, const std::function<Result<>(JsonElement)>& fn) {
  auto len = firstJsonValueLength(text);
  if (!len) return std::unexpected(len.error());
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  thread_local int depth = 0;

  std::string_view value = text.substr(0, *len);
  std::string repaired;
  if (!simdjson::validate_utf8(value.data(), value.size())) {
    // The scanner admits only ASCII outside strings, so the bad bytes sit inside strings.
    repaired = repairUtf8(value);
    value = repaired;
  }
  if (depth > 0) {
    simdjson::dom::parser local;
    simdjson::padded_string copy(value);
    JsonElement root;
    auto err = local.parse(copy).get(root);
    if (err == simdjson::NUMBER_ERROR) {
      if (auto widened = widenOverlongIntegers(value)) {
        copy = simdjson::padded_string(*widened);
        err = local.parse(copy).get(root);
      }
    }
    if (err) return fail(std::string("json: ") + simdjson::error_message(err));
    return fn(root);
  }
  padded.resize(value.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(padded.data(), value.data(), value.size());
  JsonElement root;
  auto err = parser.parse(padded.data(), value.size(), false).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    if (auto widened = widenOverlongIntegers(value)) {
      padded.resize(widened->size() + simdjson::SIMDJSON_PADDING);
      std::memcpy(padded.data(), widened->data(), widened->size());
      err = parser.parse(padded.data(), widened->size(), false).get(root);
    }
  }
  if (err) return fail(std::string("json: ") + simdjson::error_message(err));
  ++depth;
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  return fn(root);
}

void appendCompact(std::string& out, JsonElement e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (JsonElement item : simdjson::dom::array(e)) {
        if (!first) out += ',';
        first = false;
        appendCompact(out, item);
      }
      out += ']';
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      out += '{';
      bool first = true;
      for (auto field : simdjson::dom::object(e)) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, field.key);
        out += ':';
        appendCompact(out, field.value);
      }
      out += '}';
      return;
    }
    case simdjson::dom::element_type::STRING:
      appendJsonString(out, std::string_view(e));
      return;
    case simdjson::dom::element_type::INT64:
      appendJsonInt(out, int64_t(e));
      return;
    case simdjson::dom::element_type::UINT64:
      out += std::to_string(uint64_t(e));
      return;
    case simdjson::dom::element_type::DOUBLE:
      appendJsonDouble(out, double(e));
      return;
    case simdjson::dom::element_type::BOOL:
      out += bool(e) ? "true" : "false";
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      out += "null";
      return;
  }
}

}  // namespace

Result<size_t> firstJsonValueLength(std::string_view text) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size()) return fail("EOF");

  // Open containers, innermost last. In an object, expectKey tells whether the next string is a
  // member name.
  std::vector<char> stack;
  char open = 0;
  auto first = scanValueStart(text, i, open);
  if (!first) return first;
  i = *first;
  if (!open) return i;
  stack.push_back(open);

  // After an opening bracket the container may close at once or take its first entry.
  bool justOpened = true;
  while (!stack.empty()) {
    i = skipSpace(text, i);
    if (i >= text.size()) return unexpectedEOF();
    char top = stack.back();
    char c = text[i];
    if (!justOpened) {
      // After a value inside a container: a comma or the closing bracket.
      char close = top == '{' ? '}' : ']';
      if (c == close) {
        stack.pop_back();
        ++i;
        continue;
      }
      if (c != ',') {
        return invalidChar(c, top == '{' ? "after object key:value pair" : "after array element");
      }
      i = skipSpace(text, i + 1);
      if (i >= text.size()) return unexpectedEOF();
      c = text[i];
    } else if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
      stack.pop_back();
      ++i;
      justOpened = false;
      continue;
    }
    justOpened = false;

    if (top == '{') {
      if (c != '"') return invalidChar(c, "looking for beginning of object key string");
      auto key = scanString(text, i);
      if (!key) return key;
      i = skipSpace(text, *key);
      if (i >= text.size()) return unexpectedEOF();
      if (text[i] != ':') return invalidChar(text[i], "after object key");
      i = skipSpace(text, i + 1);
      if (i >= text.size()) return unexpectedEOF();
    }
    auto next = scanValueStart(text, i, open);
    if (!next) return next;
    i = *next;
    if (open) {
      if (stack.size() >= kMaxDepth) return fail("exceeded max depth");
      stack.push_back(open);
      justOpened = true;
    }
  }
  return i;
}

Result<> decodeFields(JsonElement obj, std::initializer_list<FieldBinding> fields) {
  if (obj.type() != simdjson::dom::element_type::OBJECT) return typeError(obj, "", "object");
  for (auto member : simdjson::dom::object(obj)) {
    const FieldBinding* match = nullptr;
    for (const FieldBinding& f : fields) {
      if (f.name == member.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldBinding& f : fields) {
        if (asciiEqualFold(f.name, member.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (member.value.type() == simdjson::dom::element_type::NULL_VALUE) continue;
    auto r = std::visit(Assign{member.value, match->name}, match->target);
    if (!r) return r;
  }
  return {};
}

Result<> decodeObject(std::string_view text, std::initializer_list<FieldBinding> fields) {
  return parseFirstValue(text, [&](JsonElement root) -> Result<> {
    if (root.type() == simdjson::dom::element_type::NULL_VALUE) return {};
    return decodeFields(root, fields);
  });
}

Result<> withParsedJson(std::string_view text, const std::function<Result<>(JsonElement)>& fn) {
  return parseFirstValue(text, fn);
}

std::string compactJson(JsonElement e) {
  std::string out;
  appendCompact(out, e);
  return out;
}

}  // namespace kerv
