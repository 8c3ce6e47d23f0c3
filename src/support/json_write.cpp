// The one JSON writer. Everything is appended to a single std::string; strings are copied in runs
// of bytes that need no escape, so plain ASCII text costs one append per run.
#include "support/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kerv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a plain run: controls, quote, backslash, the HTML characters, and every byte of
// a multi-byte sequence (checked for valid UTF-8 and for U+2028/U+2029).
constexpr std::array<bool, 256> makeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = makeSpecial();

void appendUnicodeEscape(std::string& out, unsigned c) {
  char buf[6] = {
      '\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80), or 0 when the byte does not
// start one: bad lead, truncated, overlong, surrogate, or above U+10FFFF.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && cont(i + 1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Growth goes through std::string::resize_and_overwrite with the old size captured outside the
// callback: libstdc++ 12 passes the callback the grown capacity instead of the requested size.

// Index of the first byte at or after i that needs attention (kSpecial), or s.size().
size_t plainRunEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes per step. A signed compare below 0x20 catches controls and every byte >= 0x80.
  const __m128i limit = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  auto hits = [&](const char* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, limit), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (i + 16 <= n) {
    unsigned mask = hits(s.data() + i);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
  const size_t rest = n - i;
  if (rest == 0) return n;
  unsigned mask;
  if (n >= 16) {
    // The last sixteen bytes, of which the first 16 - rest were checked already.
    mask = hits(s.data() + n - 16) >> (16 - rest);
  } else {
    char buf[16];
    std::memset(buf, 'a', sizeof buf);
    std::memcpy(buf, s.data() + i, rest);
    mask = hits(buf) & ((1u << rest) - 1);
  }
  return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
#endif
  while (i < n && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void appendSpaces(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

// Writes a compact JSON text with two-space indentation, starting at the given depth (the depth
// of the value's own line). Whitespace outside strings is dropped.
void appendReindented(std::string& out, std::string_view json, size_t depth) {
  size_t i = 0;
  const size_t n = json.size();
  auto skipSpace = [&](size_t k) {
    while (k < n && (json[k] == ' ' || json[k] == '\n' || json[k] == '\r' || json[k] == '\t')) ++k;
    return k;
  };
  while (i < n) {
    char c = json[i];
    switch (c) {
      case '"': {
        size_t start = i++;
        while (i < n && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
        i = i < n ? i + 1 : n;
        out.append(json.substr(start, i - start));
        continue;
      }
      case '{':
      case '[': {
        size_t next = skipSpace(i + 1);
        char close = c == '{' ? '}' : ']';
        out += c;
        if (next < n && json[next] == close) {
          out += close;
          i = next + 1;
          continue;
        }
        ++depth;
        out += '\n';
        appendSpaces(out, depth);
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        out += '\n';
        appendSpaces(out, depth);
        out += c;
        break;
      case ',':
        out += ",\n";
        appendSpaces(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:
        out += c;
    }
    ++i;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const size_t n = s.size();
  size_t i = plainRunEnd(s, 0);
  if (i == n) {
    // The common case, nothing to escape: one grow and one copy.
    const size_t old = out.size();
    out.resize_and_overwrite(old + n + 2, [&](char* p, size_t) {
      char* q = p + old;
      *q++ = '"';
      std::memcpy(q, s.data(), n);
      q[n] = '"';
      return old + n + 2;
    });
    return;
  }
  out += '"';
  size_t runStart = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      i = plainRunEnd(s, i);
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(s, i);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 / U+2029 break JavaScript string literals.
        out.append(s.data() + runStart, i - runStart);
        appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
        i += 3;
        runStart = i;
      } else if (len > 0) {
        i += len;  // valid multi-byte character: stays in the run
      } else {
        out.append(s.data() + runStart, i - runStart);
        out += "\\ufffd";
        ++i;
        runStart = i;
      }
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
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
        appendUnicodeEscape(out, c);
    }
    ++i;
    runStart = i;
  }
  out.append(s.data() + runStart, n - runStart);
  out += '"';
}

void appendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    out.append(buf, r.ptr);
    return;
  }
  // Plain decimal from the shortest round-trip digits. to_chars' fixed form would print the exact
  // binary value of large numbers (12345678901234567168 for 1.2345678901234567e19) where readers
  // expect the shortest digits padded with zeros (12345678901234567000).
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  // The exponent is read within the digits to_chars wrote: buf holds no terminating NUL, and
  // whatever an earlier call left after them must not run into the number.
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int intDigits = exp + 1;  // digits before the decimal point
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-intDigits), '0');
    out += digits;
  } else if (static_cast<size_t>(intDigits) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(intDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

JsonWriter::JsonWriter(bool indent) : indent_(indent) {}

void JsonWriter::newline() {
  const size_t spaces = empty_.size() * 2;
  const size_t old = out_.size();
  out_.resize_and_overwrite(old + 1 + spaces, [&](char* p, size_t) {
    p[old] = '\n';
    std::memset(p + old + 1, ' ', spaces);
    return old + 1 + spaces;
  });
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;
  const bool comma = !empty_.back();
  empty_.back() = false;
  if (!indent_) {
    if (comma) out_ += ',';
    return;
  }
  // The separator, the line break and the indentation in one grow.
  const size_t spaces = empty_.size() * 2;
  const size_t extra = comma + 1 + spaces;
  const size_t old = out_.size();
  out_.resize_and_overwrite(old + extra, [&](char* p, size_t) {
    char* q = p + old;
    if (comma) *q++ = ',';
    *q++ = '\n';
    std::memset(q, ' ', spaces);
    return old + extra;
  });
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  empty_.push_back(true);
}

void JsonWriter::endObject() {
  bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (indent_ && !wasEmpty) newline();
  out_ += '}';
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  empty_.push_back(true);
}

void JsonWriter::endArray() {
  bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (indent_ && !wasEmpty) newline();
  out_ += ']';
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::string(std::string_view v) {
  beforeValue();
  appendJsonString(out_, v);
}

void JsonWriter::integer(int64_t v) {
  beforeValue();
  appendJsonInt(out_, v);
}

void JsonWriter::number(double v) {
  beforeValue();
  appendJsonDouble(out_, v);
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::time(const Time& t) {
  beforeValue();
  out_ += '"';
  appendRFC3339(out_, t);  // digits, signs and colons only: nothing to escape
  out_ += '"';
}

void JsonWriter::raw(std::string_view json) {
  beforeValue();
  if (indent_) {
    appendReindented(out_, json, empty_.size());
  } else {
    out_ += json;
  }
}

void JsonWriter::member(std::string_view name, const std::vector<std::string>& v) {
  key(name);
  beginArray();
  for (const auto& s : v) string(s);
  endArray();
}

void JsonWriter::stringArray(const std::vector<std::string>& items) {
  size_t textBytes = 0;
  bool plain = indent_;
  for (const auto& s : items) {
    if (!plain) break;
    plain = plainRunEnd(s, 0) == s.size();
    textBytes += s.size();
  }
  if (!plain || items.empty()) {
    beginArray();
    for (const auto& s : items) string(s);
    endArray();
    return;
  }
  // Nothing to escape: every element is a separator, a line break, the indentation and the quoted
  // text, so the whole array is sized once and filled in place.
  beginArray();
  const size_t spaces = empty_.size() * 2;
  const size_t n = items.size();
  const size_t bytes = textBytes + n * (spaces + 3) + (n - 1) + 1 + (spaces - 2);
  const size_t old = out_.size();
  out_.resize_and_overwrite(old + bytes + 1, [&](char* p, size_t) {
    char* q = p + old;
    for (size_t i = 0; i < n; ++i) {
      if (i) *q++ = ',';
      *q++ = '\n';
      std::memset(q, ' ', spaces);
      q += spaces;
      *q++ = '"';
      std::memcpy(q, items[i].data(), items[i].size());
      q += items[i].size();
      *q++ = '"';
    }
    *q++ = '\n';
    std::memset(q, ' ', spaces - 2);
    q += spaces - 2;
    *q++ = ']';
    return static_cast<size_t>(q - p);
  });
  empty_.pop_back();
}

std::string JsonWriter::take() {
  std::string s = std::move(out_);
  out_.clear();
  empty_.clear();
  afterKey_ = false;
  return s;
}

void writeJson(JsonWriter& w, const JsonValue& value) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::monostate) { w.null(); }
    void operator()(bool b) { w.boolean(b); }
    void operator()(int64_t i) { w.integer(i); }
    void operator()(double d) { w.number(d); }
    void operator()(const std::string& s) { w.string(s); }
    void operator()(const Time& t) { w.time(t); }
    void operator()(const JsonArray& a) {
      w.beginArray();
      for (const auto& e : a) writeJson(w, e);
      w.endArray();
    }
    void operator()(const JsonObject& o) {
      w.beginObject();
      for (const auto& [k, e] : o) {
        w.key(k);
        writeJson(w, e);
      }
      w.endObject();
    }
    void operator()(const JsonValue::RawJson& r) { w.raw(r.text); }
  };
  std::visit(Visitor{w}, value.v);
}

std::string toJson(const JsonValue& value) {
  JsonWriter w(false);
  writeJson(w, value);
  return w.take();
}

std::string toJsonIndented(const JsonValue& value) {
  JsonWriter w(true);
  writeJson(w, value);
  return w.take();
}

}  // namespace kerv
