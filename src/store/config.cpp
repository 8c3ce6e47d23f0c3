// The configuration record: decoding the YAML file into `Config`, writing the record back in the
// form the panel update stores, and the store that holds the record in force.
//
// Decoding follows the file's loose rules: any scalar is taken as its literal text for a text
// field, booleans accept the YAML 1.1 words (y/yes/on/n/no/off), unknown keys are ignored and no
// defaults are filled in. A value that its field cannot hold fails with the offending line.

#include "store/config.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <string_view>

#include "support/constants.h"
#include "support/files.h"
#include "support/mutex.h"

namespace kerv {

// Donor mode needs both the flag and a target. With is_donor true but donor_target null or absent
// this is false, so a caller that sees true may dereference s.Donor.
bool isDonorMode(const SingBoxSection& s) { return s.IsDonor && s.Donor.has_value(); }

// The default is applied on reading and never stored: ServerName stays empty in the record, so
// writeConfigYAML writes it back empty instead of pinning the default domain into the file.
std::string effectiveServerName(const SingBoxSection& s) {
  return s.ServerName.empty() ? std::string(kDefaultHandshakeDomain) : s.ServerName;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// A scalar written in quotes or with an explicit !!str tag is a string whatever its text.
bool isStringTagged(const YAML::Node& n) {
  // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?", while an explicit !!str
  // arrives expanded to its full tag. This is the only trace left of the quotes: Scalar() returns
  // the same text for 443 and "443".
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

// True only for a non-empty run of digits below base. Letters count as 10 to 15 in either case and
// are then held against the base, so "1F" passes for 16 but fails for 10, and "18" fails for 8.
bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
  }
  return true;
}

// Parses a plain integer: optional sign, then decimal digits or a 0x / 0o / 0b prefixed number.
// Returns false for anything else, and for values outside int64 when overflow is set.
bool parseYamlInt(std::string_view text, int64_t& out, bool& overflow) {
  // Three outcomes: false means the text is not an integer at all; true with overflow set means an
  // integer too large for int64, with out untouched; true without it means out holds the value.
  // Callers must test overflow before using out.
  overflow = false;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test demands at least one character after the prefix. A bare "0x" therefore stays at
  // base 10 and is refused by isDigits because of the x. A leading zero alone selects no base:
  // "010" is decimal ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'b') {
    base = 2;
  }
  // from_chars knows no base prefixes and would stop at the x, o or b, so the two characters go
  // first. The sign went earlier, which is why "-0x10" gives -16.
  if (base != 10) s.remove_prefix(2);
  if (!isDigits(s, base)) return false;
  // Accumulate as unsigned so that INT64_MIN is representable.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // isDigits has already vouched for every character, so a value too big for 64 bits is the
  // failure to expect here. It still counts as a number, which lets tagName describe it as one.
  if (ec == std::errc::result_out_of_range) {
    overflow = true;
    return true;
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted with
  // a minus sign and overflows without it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) {
    overflow = true;
    return true;
  }
  // The negation is done in unsigned arithmetic, where wrapping is defined. For "-5" it gives 2^64
  // - 5, which converts to -5; negating a signed 2^63 would overflow.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Used only to name a type in error messages; no value is computed from it. A number counts as a
// float when it has a digit plus a dot or an exponent, so "1.5", ".5" and "1e5" match, while "12"
// and "." do not.
bool looksLikeFloat(std::string_view s) {
  static constexpr std::string_view kSpecial[] = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                  "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                  "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (auto sp : kSpecial) {
    if (s == sp) return true;
  }
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool digits = false, dot = false, exp = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      // The exponent needs a digit before it and may appear once; a dot after it is refused by the
      // branch above. "e5" is therefore text, and so is "1e5.2".
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      // Steps over the sign of the exponent, then insists that something follows: "1e" and "1e+"
      // both end here as not a float.
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
      if (i + 1 >= s.size()) return false;
    } else {
      return false;
    }
  }
  return digits && (dot || exp);
}

// Matches exact spellings only, so mixed forms such as "yEs" give nullopt. An empty result means
// "not a boolean" and must be kept apart from a contained false.
std::optional<bool> boolWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                               "Yes",  "YES",  "on",   "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// The YAML type a node resolves to, as named in decoding errors.
std::string tagName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      break;
  }
  // Must come before the text is examined, or a quoted "12" would be reported as !!int and the
  // message would not explain why an integer field refused it.
  if (isStringTagged(n)) return "!!str";
  const std::string& s = n.Scalar();
  // Narrower than boolWord: yes, on and their kin are named !!str in messages even though a
  // boolean field accepts them.
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  int64_t v;
  bool overflow;
  // An integer beyond int64 is named !!float, so the message does not claim that an !!int failed
  // to fit an integer field.
  if (parseYamlInt(s, v, overflow)) return overflow ? "!!float" : "!!int";
  if (looksLikeFloat(s)) return "!!float";
  return "!!str";
}

std::unexpected<Error> typeError(const YAML::Node& n, std::string_view into) {
  std::string m = "yaml: line " + std::to_string(lineOf(n)) + ": cannot unmarshal " + tagName(n);
  if (n.IsScalar()) m += " `" + n.Scalar() + "`";
  m += " into ";
  m += into;
  return fail(std::move(m));
}

// Takes the scalar's text without resolving its type, so an unquoted 8080 or true lands in a text
// field as written. Null is not an error and leaves out as it was, a rule the other field decoders
// share.
Result<> decodeText(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return typeError(n, "string");
  out = n.Scalar();
  return {};
}

Result<> decodeInt(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) return {};
  // Quoted digits are refused here: "443" in quotes is a string to this decoder, whereas
  // decodeText accepts either form.
  if (!n.IsScalar() || isStringTagged(n)) return typeError(n, "int64");
  int64_t v = 0;
  bool overflow = false;
  if (!parseYamlInt(n.Scalar(), v, overflow) || overflow) return typeError(n, "int64");
  out = v;
  return {};
}

Result<> decodeOptionalInt(const YAML::Node& n, std::optional<int64_t>& out) {
  if (n.IsNull()) return {};
  int64_t v = 0;
  // Null has been dealt with above, so a success here means v was really read. Without that
  // earlier return a null would set the optional to 0 instead of leaving it unset.
  if (auto r = decodeInt(n, v); !r) return r;
  out = v;
  return {};
}

Result<> decodeBool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return typeError(n, "bool");
  // Unlike decodeInt, this does not look at the string tag, so a quoted "yes" is accepted as well
  // as a plain one.
  auto b = boolWord(n.Scalar());
  if (!b) return typeError(n, "bool");
  out = *b;
  return {};
}

Result<> decodeTextList(const YAML::Node& n, std::vector<std::string>& out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return typeError(n, "[]string");
  // Items are gathered aside and moved over only once all have decoded, so a bad item leaves out
  // unchanged. A null item stays in the list as an empty string.
  std::vector<std::string> items;
  for (const auto& item : n) {
    std::string s;
    if (auto r = decodeText(item, s); !r) return r;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

// Walks a mapping's entries, handing each known key's value to its field decoder. Unknown keys are
// skipped; a null node leaves every field as it is.
template <class Fn>
Result<> forEachEntry(const YAML::Node& n, std::string_view into, Fn&& onEntry) {
  // A section written with no body, such as "server:" alone, is null in YAML and counts as present
  // but empty, not as an error.
  if (n.IsNull()) return {};
  if (!n.IsMap()) return typeError(n, into);
  for (const auto& entry : n) {
    if (!entry.first.IsScalar()) continue;
    // The first failing field ends the walk and its error is returned. Entries handled before it
    // have already been written to their targets, so the caller must discard the record on
    // failure.
    if (auto r = onEntry(entry.first.Scalar(), entry.second); !r) return r;
  }
  return {};
}

Result<> decodeDonor(const YAML::Node& n, std::optional<DonorTarget>& out) {
  if (n.IsNull()) return {};
  // Decoded into a local and stored only on success. An empty mapping {} still yields a present
  // target with default fields, which differs from null, where out is left as it was.
  DonorTarget d;
  auto r =
      forEachEntry(n, "DonorTarget", [&](const std::string& k, const YAML::Node& v) -> Result<> {
        if (k == "type") return decodeText(v, d.Type);
        if (k == "ip") return decodeText(v, d.IP);
        if (k == "port") return decodeInt(v, d.Port);
        if (k == "uuid") return decodeText(v, d.UUID);
        if (k == "public_key") return decodeText(v, d.PublicKey);
        if (k == "server_name") return decodeText(v, d.ServerName);
        if (k == "short_id") return decodeText(v, d.ShortID);
        if (k == "domain") return decodeText(v, d.Domain);
        if (k == "ws_path") return decodeText(v, d.WSPath);
        return {};
      });
  if (!r) return r;
  out = std::move(d);
  return {};
}

// The traffic section, checked as it is read: an error names the key it is about.
Result<> decodeTraffic(const YAML::Node& n, TrafficSection& t) {
  return forEachEntry(
      n, "TrafficSection", [&](const std::string& k, const YAML::Node& x) -> Result<> {
        if (k == "mode") {
          // decodeText leaves its target alone on null, so this starting value makes "mode:"
          // without a value mean poll.
          std::string mode = "poll";
          if (auto r = decodeText(x, mode); !r) return wrap("traffic.mode", r.error());
          if (mode == "poll") {
            t.Mode = TrafficMode::Poll;
          } else if (mode == "stream") {
            t.Mode = TrafficMode::Stream;
          } else {
            return fail("traffic.mode: unknown mode \"" + mode + "\" (poll or stream)");
          }
          return {};
        }
        if (k == "stream_interval_ms") {
          if (auto r = decodeInt(x, t.StreamIntervalMs); !r) {
            return wrap("traffic.stream_interval_ms", r.error());
          }
          // The check runs after a null too, in which case it judges the interval already in t.
          // Both bounds are themselves allowed.
          if (t.StreamIntervalMs < kMinStreamIntervalMs ||
              t.StreamIntervalMs > kMaxStreamIntervalMs) {
            return fail("traffic.stream_interval_ms: " + std::to_string(t.StreamIntervalMs) +
                        " is outside " + std::to_string(kMinStreamIntervalMs) + ".." +
                        std::to_string(kMaxStreamIntervalMs));
          }
        }
        return {};
      });
}

// Fields are written straight into c as they are met, so after an error c may be half filled;
// parseConfig then drops it. Sections with other names are passed over in silence.
Result<> decodeConfig(const YAML::Node& root, Config& c) {
  return forEachEntry(
      root, "Config", [&](const std::string& section, const YAML::Node& v) -> Result<> {
        if (section == "server") {
          auto& s = c.Server;
          return forEachEntry(v, "ServerSection",
                              [&](const std::string& k, const YAML::Node& x) -> Result<> {
                                if (k == "port") return decodeText(x, s.Port);
                                if (k == "whitelist_ips") return decodeTextList(x, s.WhitelistIPs);
                                if (k == "tls_cert_file") return decodeText(x, s.TLSCertFile);
                                if (k == "tls_key_file") return decodeText(x, s.TLSKeyFile);
                                if (k == "tls_client_ca_file") {
                                  return decodeText(x, s.TLSClientCAFile);
                                }
                                return {};
                              });
        }
        if (section == "singbox") {
          auto& s = c.SingBox;
          return forEachEntry(v, "SingBoxSection",
                              [&](const std::string& k, const YAML::Node& x) -> Result<> {
                                if (k == "config_path") return decodeText(x, s.ConfigPath);
                                if (k == "binary_path") return decodeText(x, s.BinaryPath);
                                if (k == "server_ip") return decodeText(x, s.ServerIP);
                                if (k == "server_port") return decodeInt(x, s.ServerPort);
                                if (k == "server_name") return decodeText(x, s.ServerName);
                                if (k == "reality_private_key")
                                  return decodeText(x, s.RealityPrivateKey);
                                if (k == "reality_public_key")
                                  return decodeText(x, s.RealityPublicKey);
                                if (k == "reality_short_id") return decodeText(x, s.RealityShortID);
                                if (k == "is_donor") return decodeBool(x, s.IsDonor);
                                if (k == "donor_target") return decodeDonor(x, s.Donor);
                                if (k == "max_blocked") return decodeBool(x, s.MaxBlocked);
                                if (k == "transparent_mode")
                                  return decodeBool(x, s.TransparentMode);
                                if (k == "is_warp_enabled") return decodeBool(x, s.IsWarpEnabled);
                                if (k == "full_vpn_port")
                                  return decodeOptionalInt(x, s.FullVPNPort);
                                return {};
                              });
        }
        if (section == "vantor") {
          auto& s = c.Vantor;
          return forEachEntry(v, "VantorSection",
                              [&](const std::string& k, const YAML::Node& x) -> Result<> {
                                if (k == "url") return decodeText(x, s.URL);
                                if (k == "server_id") return decodeText(x, s.ServerID);
                                return {};
                              });
        }
        if (section == "traffic") {
          if (auto r = decodeTraffic(v, c.Traffic); !r) {
            // Errors from decodeTraffic's own checks already name their key. What remains is a
            // section that is not a mapping, whose error names no key and gets the section's name
            // here.
            if (r.error().message.starts_with("traffic.")) return r;
            return wrap("traffic", r.error());
          }
          return {};
        }
        if (section == "database") {
          auto& s = c.Database;
          return forEachEntry(v, "DatabaseSection",
                              [&](const std::string& k, const YAML::Node& x) -> Result<> {
                                if (k == "path") return decodeText(x, s.Path);
                                return {};
                              });
        }
        return {};
      });
}

}  // namespace

// Empty text loads as a null node, so it succeeds and gives a Config with its default values. The
// text is checked for form and field types, not for whether the needed fields are there.
Result<Config> parseConfig(const std::string& yamlText) {
  Config c;
  try {
    YAML::Node root = YAML::Load(yamlText);
    if (auto r = decodeConfig(root, c); !r) return std::unexpected(r.error());
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports syntax errors by throwing; they are turned into a returned error here. The
    // bare msg is used with a line number of our own, counted from one, to match the messages of
    // typeError.
    return fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when the bytes there are not valid UTF-8.
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this must come before the loop, which
  // reads s[i + 1] up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the lead gives 0x2, then 0x82, then
    // 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point that needs each length, indexed by n. It refuses overlong forms: C0 AF
  // decodes to 0x2F, below the 0x80 that two bytes require. Surrogates and values above 0x10FFFF
  // are refused with them.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters a plain scalar cannot carry: control characters, YAML's extra line breaks, the byte
// order mark, and bytes that are not UTF-8.
bool needsEscape(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF;
}

// Whether a text written plain would read back as something else: another type (bool, null,
// number, timestamp), a different text (blanks trimmed, comments cut, escapes), or a syntax error.
bool needsQuotes(std::string_view s) {
  // Nothing after the colon would read back as null, so an empty text must be written as "".
  if (s.empty()) return true;
  // Compared in lower case, which quotes a few spellings such as "nO" that boolWord would not
  // take. Needless quotes change nothing on reading, while a missing pair could.
  std::string lower;
  for (char ch : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static constexpr std::string_view kWords[] = {"y",    "n",     "yes",  "no", "on", "off",
                                                "true", "false", "null", "~",  "<<", "="};
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  char first = s.front(), last = s.back();
  if (first == ' ' || last == ' ') return true;
  // Indicators, and the first characters of numbers, timestamps, .inf/.nan and document markers.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`+.0123456789").find(first) != std::string_view::npos) {
    return true;
  }
  if (last == ':') return true;
  // A colon or hash is special only next to a blank: "a:b" and "a#b" may stay plain, while "a: b"
  // would read as a mapping and "a #b" would lose its end to a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8Length(s, i, cp);
    // Also catches tabs and line breaks anywhere in the text, since they lie below 0x20. The
    // length is tested first because cp is meaningless when it is 0.
    if (n == 0 || needsEscape(cp)) return true;
    i += n;
  }
  return false;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Writes the highest digit first and pads with zeros to a fixed width, as the escapes require:
  // 0x7 with two digits gives "07".
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8Length(s, i, cp);
    if (n == 0) {
      // Not UTF-8: the byte is written as its code point, the closest a YAML text can hold.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (needsEscape(cp)) {
          // Four digits are enough for the second form, because the largest code point needsEscape
          // picks is 0xFEFF. Everything else valid, including characters beyond 0xFFFF, is copied
          // as its UTF-8 bytes.
          if (cp <= 0xFF) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else {
            out += "\\u";
            appendHex(out, cp, 4);
          }
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void appendScalarText(std::string& out, std::string_view s) {
  if (needsQuotes(s)) {
    appendDoubleQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Four blanks per level; the donor_target line in writeConfigYAML spells out the same width by
// hand, so the two must change together.
void indentTo(std::string& out, int level) { out.append(static_cast<size_t>(level) * 4, ' '); }

void writeText(std::string& out, int level, std::string_view key, std::string_view v) {
  indentTo(out, level);
  out.append(key);
  out += ": ";
  appendScalarText(out, v);
  out += '\n';
}

// Written without quotes on purpose: decodeInt refuses a quoted number, so sending this through
// appendScalarText, which quotes a leading digit, would make the file unreadable to parseConfig.
void writeInt(std::string& out, int level, std::string_view key, int64_t v) {
  indentTo(out, level);
  out.append(key);
  out += ": ";
  out += std::to_string(v);
  out += '\n';
}

void writeBool(std::string& out, int level, std::string_view key, bool v) {
  indentTo(out, level);
  out.append(key);
  out += v ? ": true\n" : ": false\n";
}

void writeNull(std::string& out, int level, std::string_view key) {
  indentTo(out, level);
  out.append(key);
  out += ": null\n";
}

void writeList(std::string& out, int level, std::string_view key,
               const std::vector<std::string>& v) {
  indentTo(out, level);
  out.append(key);
  if (v.empty()) {
    // A key with nothing after it would read back as null, not as an empty sequence, so the empty
    // list is spelled out.
    out += ": []\n";
    return;
  }
  out += ":\n";
  for (const auto& item : v) {
    indentTo(out, level + 1);
    out += "- ";
    appendScalarText(out, item);
    out += '\n';
  }
}

}  // namespace

// Builds the whole text from the record alone. Comments and unknown keys of the file it was read
// from are not in Config and so do not survive a rewrite. A new field needs a line here as well as
// in its decoder, or its value is lost on the next write.
std::string writeConfigYAML(const Config& c) {
  std::string out;
  out += "server:\n";
  writeText(out, 1, "port", c.Server.Port);
  writeList(out, 1, "whitelist_ips", c.Server.WhitelistIPs);
  // Written only when set, so files without TLS stay as they were.
  if (!c.Server.TLSCertFile.empty()) writeText(out, 1, "tls_cert_file", c.Server.TLSCertFile);
  if (!c.Server.TLSKeyFile.empty()) writeText(out, 1, "tls_key_file", c.Server.TLSKeyFile);
  if (!c.Server.TLSClientCAFile.empty()) {
    writeText(out, 1, "tls_client_ca_file", c.Server.TLSClientCAFile);
  }

  const auto& s = c.SingBox;
  out += "singbox:\n";
  writeText(out, 1, "config_path", s.ConfigPath);
  writeText(out, 1, "binary_path", s.BinaryPath);
  writeText(out, 1, "server_ip", s.ServerIP);
  writeInt(out, 1, "server_port", s.ServerPort);
  writeText(out, 1, "server_name", s.ServerName);
  writeText(out, 1, "reality_private_key", s.RealityPrivateKey);
  writeText(out, 1, "reality_public_key", s.RealityPublicKey);
  writeText(out, 1, "reality_short_id", s.RealityShortID);
  writeBool(out, 1, "is_donor", s.IsDonor);
  // An unset target is written as an explicit null, which decodeDonor reads back as unset. A
  // present target is written even when is_donor is false, so switching the flag off does not lose
  // it.
  if (s.Donor) {
    const auto& d = *s.Donor;
    out += "    donor_target:\n";
    writeText(out, 2, "type", d.Type);
    writeText(out, 2, "ip", d.IP);
    writeInt(out, 2, "port", d.Port);
    writeText(out, 2, "uuid", d.UUID);
    writeText(out, 2, "public_key", d.PublicKey);
    writeText(out, 2, "server_name", d.ServerName);
    writeText(out, 2, "short_id", d.ShortID);
    writeText(out, 2, "domain", d.Domain);
    writeText(out, 2, "ws_path", d.WSPath);
  } else {
    writeNull(out, 1, "donor_target");
  }
  writeBool(out, 1, "max_blocked", s.MaxBlocked);
  writeBool(out, 1, "transparent_mode", s.TransparentMode);
  writeBool(out, 1, "is_warp_enabled", s.IsWarpEnabled);
  // A stored 0 is written as 0 and stays distinct from an unset port, which becomes null and is
  // read back as unset.
  if (s.FullVPNPort) {
    writeInt(out, 1, "full_vpn_port", *s.FullVPNPort);
  } else {
    writeNull(out, 1, "full_vpn_port");
  }

  out += "vantor:\n";
  writeText(out, 1, "url", c.Vantor.URL);
  writeText(out, 1, "server_id", c.Vantor.ServerID);

  out += "database:\n";
  writeText(out, 1, "path", c.Database.Path);
  // Only when set, so a rewritten file without the section stays as it was.
  if (c.Traffic != TrafficSection{}) {
    out += "traffic:\n";
    writeText(out, 1, "mode", c.Traffic.Mode == TrafficMode::Stream ? "stream" : "poll");
    writeInt(out, 1, "stream_interval_ms", c.Traffic.StreamIntervalMs);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Loading and the store

Result<Config> loadConfig(const std::string& path) {
  auto text = readFile(path);
  // A file that cannot be read returns the reader's error unchanged; no default record is put in
  // its place.
  if (!text) return std::unexpected(text.error());
  return parseConfig(*text);
}

// Only the pointer is copied under the lock. The record behind it is const and lives as long as
// someone holds it, so a reader sees one consistent configuration even if replace runs meanwhile;
// take a new snapshot to see the change.
std::shared_ptr<const Config> ConfigStore::snapshot() const {
  MutexLock lock(mu_);
  return current_;
}

void ConfigStore::replace(Config c) {
  // Built before the lock is taken, so readers do not wait for the allocation. Declaring next
  // ahead of lock also matters: locals are destroyed in reverse order, so the old record is let go
  // only after mu_ is free.
  auto next = std::make_shared<const Config>(std::move(c));
  MutexLock lock(mu_);
  current_.swap(next);
  // The previous snapshot is released after the lock (next now holds it).
}

}  // namespace kerv
