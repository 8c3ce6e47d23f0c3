// JSON reading for request bodies, panel answers, the sing-box file and log lines. A validating
// scanner of our own checks the first JSON value of a text by the grammar alone (numbers for form,
// not range; escapes for form; any bytes inside strings) and words syntax errors the way operators
// know them from the panel's own tooling: "invalid character 'x' looking for beginning of value",
// "unexpected EOF". Only that prefix goes to simdjson's DOM parser, after the few things that
// simdjson 3.0.1 refuses in valid JSON have been rewritten: bytes that are not UTF-8 and lone
// surrogate escapes become U+FFFD, integers beyond 64 bits become doubles, and numbers beyond
// double range are parsed as placeholders and then marked infinite in the tree, so that only a
// reader of such a number fails. The tree is mapped onto FieldBindings with the agent's matching
// and type rules. Small flat records (log lines) are read by the scanner alone, without a tree.
#include "support/json_read.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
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
unsigned hexValue(char c) {
  if (isDigit(c)) return unsigned(c - '0');
  return unsigned((c | 0x20) - 'a' + 10);
}

// Nesting deeper than this is refused rather than risking the parser's own limit.
constexpr size_t kMaxDepth = 1000;

// What a string literal holds beyond plain printable ASCII (bits; 0 when nothing): whether its
// text is the literal itself, and whether simdjson can read it as it is.
constexpr unsigned kEscapes = 1;        // a backslash escape
constexpr unsigned kNonAscii = 2;       // a byte of 0x80 or more, not yet known to be UTF-8
constexpr unsigned kLoneSurrogate = 4;  // a \u escape of a UTF-16 surrogate without its partner

// The code unit of a well-formed \uXXXX escape at text[i], or -1 when there is none.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    v = v * 16 + hexValue(text[k]);
  }
  return int(v);
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Flags (the top bit of a byte) the bytes of w, eight text bytes with the first lowest, that end a
// run of plain string bytes: a quote, a backslash, a control character or a non-ASCII byte. Only
// the lowest flag is exact (borrows may flag bytes above it), which is the one that is used.
uint64_t stringStops(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
}

// Scans one string starting at text[pos] == '"'; returns the position after the closing quote and
// adds what the string holds to traits. Escapes are checked for form only: a lone surrogate is
// well-formed (it reads as U+FFFD), as is any byte of 0x80 or more.
Result<size_t> scanString(std::string_view text, size_t pos, unsigned& traits) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = pos + 1;
  for (;;) {
    if constexpr (std::endian::native == std::endian::little) {
      // Plain bytes eight at a time: log payloads and panel texts are mostly long plain runs.
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t stops = stringStops(w);
        if (stops != 0) {
          i += size_t(std::countr_zero(stops)) / 8;
          break;
        }
        i += 8;
      }
    }
    if (i >= n) return unexpectedEOF();
    unsigned char c = p[i];
    if (c == '"') return i + 1;
    if (c >= 0x80) {
      traits |= kNonAscii;
      ++i;
      continue;
    }
    if (c < 0x20) return invalidChar(c, "in string literal");
    if (c != '\\') {
      ++i;
      continue;
    }
    traits |= kEscapes;
    if (i + 1 >= n) return unexpectedEOF();
    char e = p[i + 1];
    if (e == 'u') {
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (k >= n) return unexpectedEOF();
        if (!isHex(p[k])) return invalidChar(p[k], "in \\u hexadecimal character escape");
      }
      int unit = escapedUnit(text, i);
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
        i += 12;
        continue;
      }
      if (isHighSurrogate(unit) || isLowSurrogate(unit)) traits |= kLoneSurrogate;
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
               e == 't') {
      i += 2;
    } else {
      return invalidChar(e, "in string escape code");
    }
  }
}

// Scans one number starting at text[pos] ('-' or a digit); returns the position after it. A number
// ends at the first byte that cannot continue it ("01" is the number 0 followed by other text).
// Only the form is checked; 1e400 is a number here.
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
Result<size_t> scanValueStart(std::string_view text, size_t pos, char& open, unsigned& traits) {
  open = 0;
  char c = text[pos];
  switch (c) {
    case '{':
    case '[':
      open = c;
      return pos + 1;
    case '"':
      return scanString(text, pos, traits);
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

// The open containers of a scan, innermost last, one bit each (set: an object), so that deep
// nesting costs no allocation.
class ContainerStack {
 public:
  bool empty() const { return depth_ == 0; }
  size_t depth() const { return depth_; }
  bool topIsObject() const { return (bits_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  // False when the nesting would exceed kMaxDepth.
  bool push(bool object) {
    if (depth_ >= kMaxDepth) return false;
    uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (object) {
      bits_[depth_ / 64] |= bit;
    } else {
      bits_[depth_ / 64] &= ~bit;
    }
    ++depth_;
    return true;
  }
  void pop() { --depth_; }

 private:
  uint64_t bits_[(kMaxDepth + 63) / 64] = {};
  size_t depth_ = 0;
};

// Checks the first JSON value of text by the grammar alone and returns its length, leading white
// space included; adds what its strings hold to traits. When that value is an object, onMember
// (key, keyTraits, value, valueTraits) is called for each of its members as soon as the member's
// value has been scanned: key is the name's literal text between the quotes, value the value's
// literal text (a string with its quotes), valueTraits what a string value holds (0 for others).
template <class OnMember>
Result<size_t> scanFirstValue(std::string_view text, unsigned& traits, OnMember&& onMember) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size()) return fail("EOF");

  char open = 0;
  auto first = scanValueStart(text, i, open, traits);
  if (!first) return first;
  i = *first;
  if (!open) return i;
  ContainerStack stack;
  stack.push(open == '{');

  // The member of the top-level object that is being scanned.
  std::string_view key;
  unsigned keyTraits = 0;
  size_t valueStart = 0;
  // After an opening bracket the container may close at once or take its first entry.
  bool justOpened = true;
  while (!stack.empty()) {
    i = skipSpace(text, i);
    if (i >= text.size()) return unexpectedEOF();
    bool inObject = stack.topIsObject();
    char close = inObject ? '}' : ']';
    char c = text[i];
    if (c == close) {
      stack.pop();
      ++i;
      justOpened = false;
      // A container that was the value of a top-level member has ended.
      if (stack.depth() == 1 && stack.topIsObject()) {
        onMember(key, keyTraits, text.substr(valueStart, i - valueStart), 0u);
      }
      continue;
    }
    if (!justOpened) {
      // After a value inside a container: a comma (or the closing bracket, handled above).
      if (c != ',') {
        return invalidChar(c, inObject ? "after object key:value pair" : "after array element");
      }
      i = skipSpace(text, i + 1);
      if (i >= text.size()) return unexpectedEOF();
      c = text[i];
    }
    justOpened = false;

    bool topMember = inObject && stack.depth() == 1;
    if (inObject) {
      if (c != '"') return invalidChar(c, "looking for beginning of object key string");
      unsigned nameTraits = 0;
      auto keyEnd = scanString(text, i, nameTraits);
      if (!keyEnd) return keyEnd;
      traits |= nameTraits;
      if (topMember) {
        key = text.substr(i + 1, *keyEnd - i - 2);
        keyTraits = nameTraits;
      }
      i = skipSpace(text, *keyEnd);
      if (i >= text.size()) return unexpectedEOF();
      if (text[i] != ':') return invalidChar(text[i], "after object key");
      i = skipSpace(text, i + 1);
      if (i >= text.size()) return unexpectedEOF();
    }
    size_t start = i;
    unsigned valueTraits = 0;
    auto next = scanValueStart(text, i, open, valueTraits);
    if (!next) return next;
    traits |= valueTraits;
    i = *next;
    if (open) {
      if (!stack.push(open == '{')) return fail("exceeded max depth");
      justOpened = true;
      if (topMember) valueStart = start;
    } else if (topMember) {
      onMember(key, keyTraits, text.substr(start, i - start), valueTraits);
    }
  }
  return i;
}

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

// Appends the text of a checked string literal (raw: between its quotes) to out: escapes decoded,
// a lone surrogate escape and every byte that is not part of valid UTF-8 as U+FFFD. Never more
// than three bytes per byte of raw.
void appendStringText(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    unsigned char c = raw[i];
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(raw, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(raw.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c != '\\') {
      out += char(c);
      ++i;
      continue;
    }
    char e = raw[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:  // '"', '\\', '/'
          out += e;
      }
      i += 2;
      continue;
    }
    int unit = escapedUnit(raw, i);
    if (isHighSurrogate(unit)) {
      int low = escapedUnit(raw, i + 6);
      if (isLowSurrogate(low)) {
        appendUtf8(out, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
        i += 12;
        continue;
      }
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      out += kReplacement;
    } else {
      appendUtf8(out, uint32_t(unit));
    }
    i += 6;
  }
}

// Rewrites a checked JSON text so that simdjson reads its strings by our rules: bytes that are not
// part of valid UTF-8 become U+FFFD, and \u escapes of lone surrogates \ufffd (simdjson refuses
// both). Outside strings a checked text holds only ASCII and no escapes.
std::string repairStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\') {
      int unit = text[i + 1] == 'u' ? escapedUnit(text, i) : -1;
      size_t n = 2;
      if (unit >= 0) {
        n = 6;
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
          n = 12;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else if (c >= 0x80) {
      size_t n = utf8SequenceLength(text, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    out += char(c);
    ++i;
  }
  return out;
}

// The power of ten of a number literal's leading significant digit, saturated far beyond double
// range; nullopt for a zero.
std::optional<int64_t> decimalMagnitude(std::string_view literal) {
  size_t i = literal[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool seen = false;
  int64_t intDigits = 0;
  for (; i < literal.size() && isDigit(literal[i]); ++i, ++intDigits) {
    if (!seen && literal[i] != '0') {
      seen = true;
      magnitude = -intDigits;  // completed by the count of integer digits below
    }
  }
  if (seen) magnitude += intDigits - 1;
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    for (int64_t k = 1; i < literal.size() && isDigit(literal[i]); ++i, ++k) {
      if (!seen && literal[i] != '0') {
        seen = true;
        magnitude = -k;
      }
    }
  }
  if (!seen) return std::nullopt;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = literal[i] == '-';
    if (literal[i] == '-' || literal[i] == '+') ++i;
    int64_t exponent = 0;
    for (; i < literal.size(); ++i)
      exponent = std::min<int64_t>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// Whether a checked number literal lies beyond double range (1e400; 1e-400 is not: it reads as 0).
bool beyondDoubleRange(std::string_view literal) {
  double v = 0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec == std::errc()) return std::isinf(v);
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: too large or too small.
  auto magnitude = decimalMagnitude(literal);
  return magnitude && *magnitude > 0;
}

// A number of a text beyond double range: its place among the text's numbers, and its sign.
struct OutOfRangeNumber {
  size_t ordinal;
  bool negative;
};

// Rewrites the numbers of a checked JSON text that simdjson 3.0.1 refuses although JSON allows
// them: an integer beyond 64 bits gets ".0" so that it reads as a double (as Go reads it; our own
// writer produces them for large doubles), and a number beyond double range becomes the
// placeholder 0.0 and is listed in outOfRange, to be marked on the parsed tree.
std::string rewriteNumbers(std::string_view text, std::vector<OutOfRangeNumber>& outOfRange) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      unsigned ignored = 0;
      size_t end = scanString(text, i, ignored).value_or(text.size());
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t end = scanNumber(text, i).value_or(text.size());
    std::string_view number = text.substr(i, end - i);
    i = end;
    bool negative = number.front() == '-';
    if (beyondDoubleRange(number)) {
      outOfRange.push_back({ordinal++, negative});
      out += "0.0";
      continue;
    }
    ++ordinal;
    out.append(number);
    std::string_view digits = number.substr(negative ? 1 : 0);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
      out += ".0";
    }
  }
  return out;
}

// Marks the listed numbers of a document just parsed from rewriteNumbers' text as infinite, in
// place on simdjson's tape, where each number takes two words (its type tag, then its 64 bits) in
// text order. A reader of such a number then finds a double no JSON text can give (the tests hold
// this to simdjson's tape layout).
void markOutOfRange(simdjson::dom::document& doc, const std::vector<OutOfRangeNumber>& marks) {
  uint64_t* tape = doc.tape.get();
  size_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;
  size_t ordinal = 0;
  size_t next = 0;
  for (size_t i = 1; i + 1 < end && next < marks.size();) {
    char type = char(tape[i] >> 56);
    if (type != 'l' && type != 'u' && type != 'd') {
      ++i;
      continue;
    }
    if (ordinal == marks[next].ordinal) {
      double infinity = marks[next].negative ? -HUGE_VAL : HUGE_VAL;
      tape[i] = uint64_t{'d'} << 56;
      tape[i + 1] = std::bit_cast<uint64_t>(infinity);
      ++next;
    }
    ++ordinal;
    i += 2;
  }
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
      if (isNumberOutOfRange(e)) return "number beyond float64 range";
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
        if (isNumberOutOfRange(e)) return typeError(e, field, "float64");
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

// A DOM parser with its document and a padded copy of the text it parses.
struct DomReader {
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
  std::string padded;

  simdjson::error_code parse(std::string_view value, JsonElement& root) {
    if (padded.size() < value.size() + simdjson::SIMDJSON_PADDING) {
      padded.resize(value.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(padded.data(), value.data(), value.size());
    return parser.parse_into_document(doc, padded.data(), value.size(), false).get(root);
  }
};

// Parses text's first value with the thread's reader and calls fn with it. A nested call (fn
// decoding another text) gets a reader of its own, so the outer tree stays valid.
Result<> parseFirstValue(std::string_view text, const std::function<Result<>(JsonElement)>& fn) {
  unsigned traits = 0;
  auto len =
      scanFirstValue(text, traits, [](std::string_view, unsigned, std::string_view, unsigned) {});
  if (!len) return std::unexpected(len.error());
  thread_local DomReader shared;
  thread_local int depth = 0;
  std::unique_ptr<DomReader> own;
  if (depth > 0) own = std::make_unique<DomReader>();
  DomReader& reader = own ? *own : shared;

  std::string_view value = text.substr(0, *len);
  std::string repaired;
  if ((traits & kLoneSurrogate) ||
      ((traits & kNonAscii) && !simdjson::validate_utf8(value.data(), value.size()))) {
    repaired = repairStrings(value);
    value = repaired;
  }
  JsonElement root;
  auto err = reader.parse(value, root);
  if (err == simdjson::NUMBER_ERROR) {
    // Rare: numbers simdjson cannot hold. The text is valid, so they are rewritten, not refused.
    std::vector<OutOfRangeNumber> outOfRange;
    std::string rewritten = rewriteNumbers(value, outOfRange);
    err = reader.parse(rewritten, root);
    if (!err) markOutOfRange(reader.doc, outOfRange);
  }
  if (err) return fail(std::string("json: ") + simdjson::error_message(err));
  ++depth;
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  return fn(root);
}

// The kind of a literal value in type errors, as kindOf names a parsed one.
std::string kindOfLiteral(std::string_view value) {
  switch (value.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number " + std::string(value);
  }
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
      if (isNumberOutOfRange(e)) {
        out += double(e) < 0 ? "-1e999" : "1e999";
        return;
      }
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

Result<size_t> firstJsonValueLength(std::string_view text) {
  unsigned traits = 0;
  return scanFirstValue(text, traits,
                        [](std::string_view, unsigned, std::string_view, unsigned) {});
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

namespace {

// How much element text one parse of a list takes at most (a single larger element is parsed
// alone): small enough that the thread's reader stays at about a megabyte.
constexpr size_t kListSliceBytes = 64 * 1024;

// The elements of the list whose literal text is list (checked already): each slice of elements is
// copied between brackets and parsed on its own. onSize hears the count first, which takes one more
// pass of the grammar over the list.
bool forEachSliceElement(std::string_view list,
                         const std::function<Result<>(JsonElement)>& onElement,
                         const std::function<void(size_t)>& onSize) {
  // Calls onEnd(start, end) for each element's text; false when the list is not as checked.
  auto walk = [&list](auto&& onEnd) {
    size_t i = skipSpace(list, 1);
    if (i < list.size() && list[i] == ']') return true;
    while (i < list.size()) {
      unsigned traits = 0;
      auto len = scanFirstValue(list.substr(i), traits,
                                [](std::string_view, unsigned, std::string_view, unsigned) {});
      if (!len) return false;
      size_t end = i + *len;
      size_t next = skipSpace(list, end);
      if (next >= list.size()) return false;
      bool last = list[next] == ']';
      if (!onEnd(i, end, last)) return false;
      if (last) return true;
      i = skipSpace(list, next + 1);
    }
    return false;
  };
  if (onSize) {
    size_t count = 0;
    if (!walk([&count](size_t, size_t, bool) { return ++count, true; })) return false;
    onSize(count);
  }
  std::string slice;
  size_t sliceStart = std::string_view::npos;
  return walk([&](size_t start, size_t end, bool last) {
    if (sliceStart == std::string_view::npos) sliceStart = start;
    if (end - sliceStart < kListSliceBytes && !last) return true;
    slice.assign(1, '[');
    slice.append(list.substr(sliceStart, end - sliceStart));
    slice += ']';
    sliceStart = std::string_view::npos;
    auto handed = parseFirstValue(slice, [&](JsonElement root) -> Result<> {
      for (JsonElement e : simdjson::dom::array(root)) {
        if (auto r = onElement(e); !r) return r;
      }
      return {};
    });
    return handed.has_value();
  });
}

}  // namespace

bool forEachListElement(std::string_view text, std::string_view name,
                        const std::function<Result<>(JsonElement)>& onElement,
                        const std::function<void(size_t)>& onSize) {
  unsigned traits = 0;
  bool plainNames = true;
  std::vector<std::string_view> lists;
  auto len = scanFirstValue(
      text, traits,
      [&](std::string_view key, unsigned keyTraits, std::string_view value, unsigned) {
        if (keyTraits & kEscapes) plainNames = false;
        if (asciiEqualFold(key, name)) lists.push_back(value);
      });
  if (!len || !plainNames) return false;
  size_t start = skipSpace(text, 0);
  if (text[start] == 'n') return true;
  if (text[start] != '{') return false;
  for (std::string_view list : lists) {
    list = list.substr(skipSpace(list, 0));
    if (list.starts_with('n')) continue;
    if (!list.starts_with('[')) return false;
    if (!forEachSliceElement(list, onElement, onSize)) return false;
  }
  return true;
}

std::string compactJson(JsonElement e) {
  std::string out;
  appendCompact(out, e);
  return out;
}

std::string compactJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c != '"') continue;
    // Inside a string every byte counts, white space included, up to the closing quote.
    while (i < n) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == '\\') {
        out.append(text.substr(i, 2));
        i += 2;
      } else if (b == '"') {
        out += '"';
        ++i;
        break;
      } else if (b == '<') {
        out += "\\u003c";
        ++i;
      } else if (b == '>') {
        out += "\\u003e";
        ++i;
      } else if (b == '&') {
        out += "\\u0026";
        ++i;
      } else if (b < 0x80) {
        out += static_cast<char>(b);
        ++i;
      } else if (size_t len = utf8SequenceLength(text, i); len == 0) {
        out += "\\ufffd";
        ++i;
      } else if (len == 3 && b == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
        out += (static_cast<unsigned char>(text[i + 2]) & 1) ? "\\u2029" : "\\u2028";
        i += 3;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
    }
  }
  return out;
}

bool isNumberOutOfRange(JsonElement e) {
  return e.type() == simdjson::dom::element_type::DOUBLE && std::isinf(double(e));
}

Result<> decodeTextMembers(std::string_view text, std::initializer_list<TextMemberBinding> fields,
                           std::string& scratch) {
  // A wrong type is reported only once the whole text has proved to be JSON, as a syntax error
  // anywhere comes first.
  std::optional<Error> wrongType;
  bool scratchReady = false;
  std::string decodedKey;
  auto onMember = [&](std::string_view key, unsigned keyTraits, std::string_view value,
                      unsigned valueTraits) {
    if (wrongType) return;
    if (keyTraits != 0) {
      decodedKey.clear();
      appendStringText(decodedKey, key);
      key = decodedKey;
    }
    const TextMemberBinding* match = nullptr;
    for (const TextMemberBinding& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const TextMemberBinding& f : fields) {
        if (asciiEqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || value == "null") return;
    if (value.front() != '"') {
      wrongType = Error{"json: cannot unmarshal " + kindOfLiteral(value) +
                        " into Go struct field " + std::string(match->name) + " of type string"};
      return;
    }
    std::string_view raw = value.substr(1, value.size() - 2);
    if (valueTraits == 0 ||
        (valueTraits == kNonAscii && simdjson::validate_utf8(raw.data(), raw.size()))) {
      *match->target = raw;
      return;
    }
    // Decoded texts share scratch; reserving the most they can take keeps earlier views valid.
    if (!scratchReady) {
      scratch.clear();
      scratch.reserve(3 * text.size());
      scratchReady = true;
    }
    size_t at = scratch.size();
    appendStringText(scratch, raw);
    *match->target = std::string_view(scratch).substr(at);
  };
  unsigned traits = 0;
  auto len = scanFirstValue(text, traits, onMember);
  if (!len) return std::unexpected(len.error());
  size_t rest = skipSpace(text, *len);
  if (rest < text.size()) return invalidChar(text[rest], "after top-level value");
  if (wrongType) return std::unexpected(*wrongType);
  size_t start = skipSpace(text, 0);
  if (text[start] != '{' && text[start] != 'n') {
    return fail("json: cannot unmarshal " + kindOfLiteral(text.substr(start, *len - start)) +
                " into Go value of type object");
  }
  return {};
}

}  // namespace kerv
