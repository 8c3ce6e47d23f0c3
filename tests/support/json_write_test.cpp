/*
 * Checks JSON output byte for byte, from the append functions for strings and numbers up to whole
 * documents. Documents are built in two ways: by calls on a JsonWriter, which keeps members in
 * call order, and from JsonValue trees, whose object keys come out sorted. Both are checked in a
 * compact and an indented layout, and text that is already JSON can be placed into either.
 * Expected values are exact literals, so a change in escaping, number format, key order or
 * whitespace shows up as a failure here.
 */
#include "support/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kerv {
namespace {

// The append function adds to the caller's string, so starting from an empty one leaves exactly
// one literal, including its surrounding quotes.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string number(double v) {
  std::string out;
  appendJsonDouble(out, v);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    // A std::string rather than a char pointer, because one input starts with a NUL byte and needs
    // its explicit length of 4 to survive.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain ascii ~", R"("plain ascii ~")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      // Valid UTF-8 passes through as bytes, U+FFFD included.
      {"Привет ✓ 😀 \uFFFD \u2027", "\"Привет ✓ 😀 \uFFFD \u2027\""},
      // Invalid bytes: each one becomes one U+FFFD escape, the rest is kept.
      {"a\xffz", R"("a\ufffdz")"},
      {"\x80", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated 3-byte sequence
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong 3-byte
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF itself is valid
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // cut-off U+2028
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << c.in;
  }
}

TEST(JsonString, EscapeFoundAtEveryPosition) {
  // The plain-run scan works on blocks of bytes; a special byte must be found wherever it sits,
  // in short strings, in the last partial block and across block boundaries.
  struct Special {
    // The output fragment has no surrounding quotes. Multi-byte entries count as one unit: the two
    // bytes of é pass through unchanged, while the three bytes of U+2029 become a single escape.
    std::string in;
    std::string out;
  } specials[] = {{"\"", "\\\""},           {"\\", "\\\\"},
                  {"<", "\\u003c"},         {">", "\\u003e"},
                  {"&", "\\u0026"},         {"\x01", "\\u0001"},
                  {"\x1f", "\\u001f"},      {"\xff", "\\ufffd"},
                  {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa9", "\\u2029"}};
  for (const auto& sp : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      for (size_t pos = 0; pos <= len; ++pos) {
        std::string in = std::string(pos, 'a') + sp.in + std::string(len - pos, 'b');
        std::string want =
            "\"" + std::string(pos, 'a') + sp.out + std::string(len - pos, 'b') + "\"";
        // ASSERT stops at the first mismatch, since one scanning error could otherwise be reported
        // for hundreds of len and pos pairs.
        ASSERT_EQ(jsonString(in), want) << "len " << len << " pos " << pos;
      }
    }
  }
  // A string with no special byte at any length is copied unchanged.
  for (size_t len = 0; len <= 40; ++len) {
    std::string in(len, '~');
    ASSERT_EQ(jsonString(in), "\"" + in + "\"");
  }
}

// Plain notation holds from 1e-6 up to but not including 1e21, and an exponent is used outside
// that range, with at least two digits (1e-07). Digits are the shortest that read back as the same
// double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is already
// 9007199254740992 before formatting. Negative zero keeps its sign, and NaN and the infinities
// become null because JSON has no notation for them.
TEST(JsonNumber, Doubles) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {100.0 / 3.0, "33.333333333333336"},
      {33.33333333333333, "33.33333333333333"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {-1e-7, "-1e-07"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e19, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {123456.789, "123456.789"},
      {-0.00012, "-0.00012"},
      {1e21, "1e+21"},
      {1.2345e300, "1.2345e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.v), c.want) << c.want;
  }
  // A short number right after a long one: the exponent must be read from this number's own
  // digits, not run on into what the long one left in the scratch buffer.
  for (int i = 0; i < 100; ++i) {
    std::string out;
    appendJsonDouble(out, 1.2345678901234567e19);
    out += ',';
    appendJsonDouble(out, -12.5);
    ASSERT_EQ(out, "12345678901234567000,-12.5");
  }
  std::string ints;
  appendJsonInt(ints, 0);
  ints += ',';
  appendJsonInt(ints, -42);
  ints += ',';
  appendJsonInt(ints, std::numeric_limits<int64_t>::max());
  ints += ',';
  // The minimum has a magnitude one larger than the maximum, so code that negates first and then
  // prints digits would overflow on it.
  appendJsonInt(ints, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ints, "0,-42,9223372036854775807,-9223372036854775808");
}

// One document through both layouts: typed members keep their order.
void writeSample(JsonWriter& w) {
  // Inside an object a value needs a name first: member() writes name and value together, while
  // key() writes the name and the next call supplies the value, be it a container or null. Each
  // begin call is matched by its end call, and commas are left to the writer.
  w.beginObject();
  w.member("type", "vless");
  w.member("listen_port", 443);
  w.member("sniff", true);
  w.member("ratio", 0.5);
  w.key("users");
  w.beginArray();
  w.beginObject();
  w.member("uuid", "u-1");
  w.member("name", "r<1>");
  w.endObject();
  w.endArray();
  w.key("empty_list");
  w.beginArray();
  w.endArray();
  w.key("empty_object");
  w.beginObject();
  w.endObject();
  w.member("short_id", std::vector<std::string>{"ab", "cd"});
  w.key("tls");
  w.null();
  w.member("at", makeUTC(2025, 3, 1, 10, 20, 30));
  w.endObject();
}

TEST(JsonWriterLayout, CompactAndIndented) {
  // The constructor flag picks the layout: false writes no whitespace between tokens, true puts
  // members on their own lines with two spaces per level.
  JsonWriter compact(false);
  writeSample(compact);
  EXPECT_EQ(compact.str(),
            R"({"type":"vless","listen_port":443,"sniff":true,"ratio":0.5,)"
            R"("users":[{"uuid":"u-1","name":"r\u003c1\u003e"}],"empty_list":[],)"
            R"("empty_object":{},"short_id":["ab","cd"],"tls":null,"at":"2025-03-01T10:20:30Z"})");

  JsonWriter indented(true);
  writeSample(indented);
  EXPECT_EQ(indented.str(), R"({
  "type": "vless",
  "listen_port": 443,
  "sniff": true,
  "ratio": 0.5,
  "users": [
    {
      "uuid": "u-1",
      "name": "r\u003c1\u003e"
    }
  ],
  "empty_list": [],
  "empty_object": {},
  "short_id": [
    "ab",
    "cd"
  ],
  "tls": null,
  "at": "2025-03-01T10:20:30Z"
})");

  // take() hands the text over and leaves a writer that starts afresh.
  std::string first = indented.take();
  EXPECT_EQ(first.back(), '}');
  EXPECT_EQ(indented.str(), "");
  // Nesting and comma state must restart along with the text: a leftover would show as a leading
  // comma or deeper indentation. The indented layout itself stays in force.
  indented.beginArray();
  indented.integer(1);
  indented.endArray();
  EXPECT_EQ(indented.take(), "[\n  1\n]");
}

TEST(JsonWriterLayout, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(toJson(JsonValue{}), "null");
  EXPECT_EQ(toJsonIndented(JsonValue{JsonArray{}}), "[]");
  EXPECT_EQ(toJsonIndented(JsonValue{JsonObject{}}), "{}");
  EXPECT_EQ(toJson(JsonValue{"a&b"}), R"("a\u0026b")");
  EXPECT_EQ(toJson(JsonValue{int64_t{7}}), "7");
  EXPECT_EQ(toJson(JsonValue{2.5}), "2.5");
  // Keys are given as n, u, ips, l and come out as ips, l, n, u.
  EXPECT_EQ(toJson(JsonObject{{"n", size_t{5}},
                              {"u", 7u},
                              {"ips", std::vector<std::string>{}},
                              {"l", std::vector<std::string>{"a", "b"}}}),
            R"({"ips":[],"l":["a","b"],"n":5,"u":7})");
}

TEST(JsonValueMaps, SortedByBytes) {
  JsonObject o;
  o["uuid"] = "x";
  o["Zeta"] = 1;  // upper case sorts before lower case
  o["active_users"] = int64_t{3};
  o["a"] = JsonArray{true, false, nullptr};
  // 0xc3 is negative as a signed char and would then sort first, so this key pins down that bytes
  // are compared as unsigned values.
  o["\xc3\xa9"] = "e-acute";  // bytes above ASCII sort last
  o["blocked_at"] = JsonObject{{"b", 2}, {"a", 1}};
  o["ips"] = JsonArray{};
  EXPECT_EQ(toJson(o),
            R"({"Zeta":1,"a":[true,false,null],"active_users":3,"blocked_at":{"a":1,"b":2},)"
            R"("ips":[],"uuid":"x","é":"e-acute"})");
  EXPECT_EQ(toJsonIndented(JsonObject{{"server", "1.2.3.4"},
                                      {"type", "socks"},
                                      {"server_port", 40000},
                                      {"version", "5"},
                                      {"tag", "warp"}}),
            R"({
  "server": "1.2.3.4",
  "server_port": 40000,
  "tag": "warp",
  "type": "socks",
  "version": "5"
})");
}

TEST(JsonRaw, CompactInsertedAndReindented) {
  const std::string raw = R"({"a":[1,{"b":"x,y:{z}[\"q\"]"}],"c":{},"d":[],"e":"\u003c"})";
  JsonObject o{{"payload", JsonValue::RawJson{raw}}, {"id", 3}};
  EXPECT_EQ(toJson(o), R"({"id":3,"payload":)" + raw + "}");
  EXPECT_EQ(toJsonIndented(o), R"({
  "id": 3,
  "payload": {
    "a": [
      1,
      {
        "b": "x,y:{z}[\"q\"]"
      }
    ],
    "c": {},
    "d": [],
    "e": "\u003c"
  }
})");
  // Whitespace in the raw text does not leak into the indented form.
  JsonWriter w(true);
  w.beginArray();
  // A raw value counts as one array element, so it gets a comma and the current depth like other
  // values. The blank inside [ ] must not stop it from being treated as empty and written as [].
  w.raw(" { \"k\" : [ ] , \"v\" : 1 } ");
  w.raw("true");
  w.endArray();
  EXPECT_EQ(w.str(), "[\n  {\n    \"k\": [],\n    \"v\": 1\n  },\n  true\n]");
}

TEST(JsonValueMaps, SameInputSameBytes) {
  JsonObject o;
  // 7919 leaves 19 modulo 50, which shares no factor with 50, so the loop produces 50 distinct
  // keys in shuffled order. For example, i = 29 gives 29 * 19 = 551, hence k1 holds 29.
  for (int i = 0; i < 50; ++i) o["k" + std::to_string(i * 7919 % 50)] = i;
  EXPECT_EQ(toJsonIndented(o), toJsonIndented(o));
  EXPECT_EQ(toJson(o).substr(0, 16), R"({"k0":0,"k1":29,)");
}

}  // namespace
}  // namespace kerv
