/*
 * Checks the JSON readers, mostly with tables of input and expected result. firstJsonValueLength
 * is tested as the syntax check, decodeObject and decodeFields as the readers that store members
 * through name-and-pointer bindings, and decodeTextMembers and forEachListElement as narrower
 * readers for text members and long lists. withParsedJson hands a parsed tree to a callback, where
 * compactJson turns it back into text, while compactJsonText works on the text itself. Error
 * messages are compared in whole or in part, so a change of their wording shows up here.
 */
#include "support/json_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kerv {
namespace {

// A record with one field of every kind the decoder supports.
struct Sample {
  std::string Uuid;
  int64_t Count = 0;
  // Has the narrower range of int: 2147483648 fits Count but is refused here.
  int MaxIps = 0;
  bool Active = false;
  double Ratio = 0;
  Time ExpiresAt;
  std::vector<std::string> Tags;
  // Optional, so that an absent port can be told from port 0.
  std::optional<int64_t> Port;
};

// What s holds beforehand serves as the default for members that are absent or null. Error
// messages use the JSON names given here, such as max_ips, not the names of the C++ fields.
Result<> decodeSample(std::string_view text, Sample& s) {
  return decodeObject(text, {{"uuid", &s.Uuid},
                             {"count", &s.Count},
                             {"max_ips", &s.MaxIps},
                             {"is_active", &s.Active},
                             {"ratio", &s.Ratio},
                             {"expires_at", &s.ExpiresAt},
                             {"tags", &s.Tags},
                             {"port", &s.Port}});
}

TEST(FirstJsonValueLength, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string text;
    // The offset just past the value, with leading white space counted and whatever follows the
    // value left unread.
    size_t length;
  };
  // Brackets inside a string close nothing, and an escaped quote does not end the string. "01" has
  // length 1 because a number that starts with zero cannot take another digit, so the value ends
  // there.
  const Case cases[] = {
      {"{}", 2},
      {"  {\"a\": [1, {\"b\": \"}]\"}]} trailing", 25},
      {"{\"a\":\"x\\\"}\"}{\"b\":1}", 12},
      {"[1,2] [3]", 5},
      {"\"s\\u00e9\" x", 9},
      {"123abc", 3},
      {"01", 1},
      {"-1.5e+3,", 7},
      {"true false", 4},
      {"null\n", 4},
      // Numbers are checked for form, escapes for form, string bytes not at all.
      {"[1e400,-1e999999999999999999999] x", 32},
      {"\"\\ud800\\udc00\\ud800\" x", 20},
      {"\"\xff\xc0\x80\" x", 5},
  };
  for (const Case& c : cases) {
    auto n = firstJsonValueLength(c.text);
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().message;
    EXPECT_EQ(*n, c.length) << c.text;
  }
}

TEST(FirstJsonValueLength, ReportsIncompleteAndInvalidText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "EOF" means that there was no value, only white space or nothing; "unexpected EOF" means that
  // the text ended inside one. So "tru" is cut short, while "trux" has a wrong character.
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"a\":[1,2}", "invalid character '}' after array element"},
      {"{\"a\":\"unterminated", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\ud80\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"-", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"[" + std::string(1000, '[') + std::string(1001, ']'), "exceeded max depth"},
  };
  // The last case opens 1001 arrays and closes them all, so it is well formed and fails by its
  // depth alone.
  for (const Case& c : cases) {
    auto n = firstJsonValueLength(c.text);
    ASSERT_FALSE(n.has_value()) << c.text;
    EXPECT_EQ(n.error().message, c.error) << c.text;
  }
}

TEST(DecodeObject, AcceptsBodiesUnderTheReadingRules) {
  // One body shows several rules together: names match in any letter case, a whole number fits a
  // double field, an unknown member of any shape is skipped, and text after the object is ignored.
  Sample s;
  auto r =
      decodeSample(R"({"UUID":"k1","Count":-7,"MAX_IPS":3,"is_active":true,"ratio":2,)"
                   R"("expires_at":"2025-03-01T10:20:30.5+03:00","tags":["a",null,"c"],"port":443,)"
                   R"("unknown":{"deep":[1,2,{"x":null}]}} and then garbage {)",
                   s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(s.Uuid, "k1");
  EXPECT_EQ(s.Count, -7);
  EXPECT_EQ(s.MaxIps, 3);
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Ratio, 2.0);
  // 10:20:30.5 at +03:00 is 07:20:30 UTC. The half second goes to Nanos, and the offset is kept
  // beside the instant, so the zone as written is not lost.
  EXPECT_EQ(s.ExpiresAt.UnixSeconds, makeUTC(2025, 3, 1, 7, 20, 30).UnixSeconds);
  EXPECT_EQ(s.ExpiresAt.Nanos, 500000000);
  EXPECT_EQ(s.ExpiresAt.OffsetSeconds, 3 * 3600);
  // A null inside a list still takes its place, as an empty string; dropping it would shift the
  // items after it.
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(s.Port, 443);
}

TEST(DecodeObject, NullAndAbsentMembersLeaveFieldsAlone) {
  // A body that is null as a whole is accepted like an empty object.
  for (const char* body : {"null", "{}",
                           R"({"uuid":null,"count":null,"expires_at":null,)"
                           R"("tags":null,"port":null,"is_active":null})"}) {
    Sample s;
    // Set beforehand so that a null which reset the field to empty or zero would be noticed.
    s.Uuid = "kept";
    s.Count = 5;
    auto r = decodeSample(body, s);
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message;
    EXPECT_EQ(s.Uuid, "kept") << body;
    EXPECT_EQ(s.Count, 5) << body;
    EXPECT_TRUE(s.ExpiresAt.isZero()) << body;
    EXPECT_FALSE(s.Port.has_value()) << body;
  }
}

TEST(DecodeObject, LaterDuplicatesWinAndExactNamesArePreferred) {
  std::string lower, upper;
  // Member by member: upper becomes "a", lower becomes "b", lower becomes "c", upper becomes "d".
  auto r =
      decodeObject(R"({"ID":"a","id":"b","Id":"c","ID":"d"})", {{"id", &lower}, {"ID", &upper}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // "Id" has no exact match and folds onto the first binding; "ID" twice goes to its own field.
  EXPECT_EQ(lower, "c");
  EXPECT_EQ(upper, "d");

  std::string uuid;
  // With a single binding both spellings reach the same field, and the one that comes later in the
  // text stays.
  ASSERT_TRUE(decodeObject(R"({"uuid":"first","UUID":"second"})", {{"uuid", &uuid}}));
  EXPECT_EQ(uuid, "second");
}

TEST(DecodeObject, RejectsWrongTypesAndNonObjects) {
  struct Case {
    std::string body;
    std::string error;  // a part of the message that must appear
  };
  // Integer fields refuse any fraction or exponent, even where the value is whole, as with 1.0 and
  // 1e3; the message shows the latter as 1000. The range cases lie one past the limit:
  // 9223372036854775808 for int64, 2147483648 and -2147483649 for int. "not json" begins like
  // null, so its second letter is the one reported.
  const Case cases[] = {
      {"", "EOF"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"[]", "cannot unmarshal array into Go value of type object"},
      {"\"text\"", "cannot unmarshal string"},
      {"42", "cannot unmarshal number 42"},
      {R"({"count":"5"})",
       "json: cannot unmarshal string into Go struct field count of type int64"},
      {R"({"count":1.5})", "cannot unmarshal number 1.5 into Go struct field count of type int64"},
      {R"({"count":1e3})", "cannot unmarshal number 1000"},
      {R"({"count":1.0})", "of type int64"},
      {R"({"count":9223372036854775808})", "of type int64"},
      {R"({"max_ips":2147483648})", "of type int"},
      {R"({"max_ips":-2147483649})", "of type int"},
      {R"({"uuid":5})", "cannot unmarshal number 5 into Go struct field uuid of type string"},
      {R"({"uuid":{}})", "cannot unmarshal object"},
      {R"({"is_active":1})", "of type bool"},
      {R"({"is_active":"true"})", "of type bool"},
      {R"({"ratio":"1"})", "of type float64"},
      {R"({"tags":"a"})", "of type []string"},
      {R"({"tags":["a",1]})", "cannot unmarshal number 1"},
      {R"({"port":"443"})", "of type int64"},
      {R"({"expires_at":"2025-03-01"})", ""},
      {R"({"expires_at":"2025-03-01 10:00:00"})", ""},
      {R"({"expires_at":12})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"uuid":"x")", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto r = decodeSample(c.body, s);
    ASSERT_FALSE(r.has_value()) << c.body;
    // An empty expected part is found in every message, so for the two malformed dates only the
    // failure itself counts.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.body << " gave: " << r.error().message;
  }
}

TEST(DecodeObject, InvalidUtf8InStringsBecomesReplacementCharacters) {
  std::string s;
  // The literal is split after \xff and \x80 because a hex escape in C++ takes every hex digit
  // that follows, and would swallow the letters b and c.
  ASSERT_TRUE(
      decodeObject("{\"s\":\"a\xff"
                   "b\xed\xa0\x80"
                   "c\xc3\xa9\"}",
                   {{"s", &s}}));
  // Each bad byte becomes one U+FFFD: one for ff, three for ed a0 80, which is a surrogate encoded
  // as UTF-8. The valid pair c3 a9 is kept.
  EXPECT_EQ(s, "a\uFFFDb\uFFFD\uFFFD\uFFFDc\u00e9");
}

TEST(DecodeObject, BoundaryIntegersFit) {
  int64_t big = 0;
  int small = 0;
  // Together with the range cases in RejectsWrongTypesAndNonObjects this pins the upper edge of
  // int: 2147483647 is read, 2147483648 is refused.
  ASSERT_TRUE(
      decodeObject(R"({"a":-9223372036854775808,"b":2147483647})", {{"a", &big}, {"b", &small}}));
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_EQ(small, 2147483647);
}

TEST(DecodeObject, IntegersBeyond64BitsReadAsNumbers) {
  // JSON allows them and our writer produces them for large doubles; an ignored member must not
  // fail the object, a field that cannot hold one reports the wrong type, and compacting reads
  // back.
  std::string name;
  int64_t count = 0;
  ASSERT_TRUE(decodeObject(R"({"n":"x","big":100000000000000000000,"neg":-9223372036854775809,)"
                           R"("s":"123456789012345678901234"})",
                           {{"n", &name}, {"s", &name}}));
  // Both "n" and "s" are bound to name, and "s" comes later in the text, so its digits replace the
  // "x".
  EXPECT_EQ(name, "123456789012345678901234");  // digits inside strings stay as they are

  auto r = decodeObject(R"({"count":18446744073709551616})", {{"count", &count}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot unmarshal number"), std::string::npos)
      << r.error().message;

  std::string compact;
  ASSERT_TRUE(withParsedJson(R"([18446744073709551615, 1e20, 100000000000000000000])",
                             [&](JsonElement e) -> Result<> {
                               compact = compactJson(e);
                               return {};
                             }));
  // 18446744073709551615 is the largest unsigned 64-bit integer and keeps its digits. 1e20 lies
  // beyond that and is written out without an exponent, the same as its long form.
  EXPECT_EQ(compact, "[18446744073709551615,100000000000000000000,100000000000000000000]");
  std::string again;
  ASSERT_TRUE(withParsedJson(compact, [&](JsonElement e) -> Result<> {
    again = compactJson(e);
    return {};
  }));
  // Compacting the result once more must change nothing, so a payload that is stored and read
  // again keeps its form.
  EXPECT_EQ(again, compact);
}

TEST(DecodeObject, CustomFieldsAndNestedDecoding) {
  // A nested record, a list of records, and a stored payload re-decoded inside the callback: the
  // inner decode must not disturb the outer tree that is still being walked.
  struct Target {
    std::string Ip;
    int64_t Port = 0;
  };
  std::optional<Target> donor;
  std::vector<std::string> users;
  std::string after;
  auto r = decodeObject(
      R"({"donor_target":{"IP":"1.2.3.4","port":8443},"users":[{"uuid":"u1"},{"uuid":"u2"}],)"
      R"("after":"end"})",
      {{"donor_target", JsonCustomField([&](JsonElement e) -> Result<> {
          // Decoded into a local record and copied to donor only on success, so a failure leaves
          // donor empty.
          Target t;
          auto d = decodeFields(e, {{"ip", &t.Ip}, {"port", &t.Port}});
          if (!d) return d;
          donor = t;
          return {};
        })},
       {"users", JsonCustomField([&](JsonElement e) -> Result<> {
          // The type is checked first because get_array() on anything else gives an error and no
          // array to loop over.
          if (!e.is_array()) return fail("users is not an array");
          for (JsonElement u : e.get_array()) {
            std::string text = compactJson(u);
            std::string id;
            auto d = decodeObject(text, {{"uuid", &id}});
            // Passing the inner error on makes the outer decode fail with it.
            if (!d) return d;
            users.push_back(id);
          }
          return {};
        })},
       {"after", &after}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(donor.has_value());
  EXPECT_EQ(donor->Ip, "1.2.3.4");
  EXPECT_EQ(donor->Port, 8443);
  // The second user and the member after the list are read from the outer tree once inner decodes
  // have run, so they would come out wrong if an inner parse had overwritten that tree.
  EXPECT_EQ(users, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(after, "end");

  // A custom field's failure fails the whole decode; a nested record must be an object.
  Target t;
  auto bad = decodeObject(R"({"t":[1]})", {{"t", JsonCustomField([&](JsonElement e) {
                                              return decodeFields(e, {{"ip", &t.Ip}});
                                            })}});
  EXPECT_FALSE(bad.has_value());
}

TEST(CompactJson, RendersPayloadsCompactlyWithSafeEscapes) {
  std::string out;
  auto r = withParsedJson(
      "{ \"uuid\" : \"a<b>&c\" ,\n \"n\": [1, -2, 2.5, true, null, {}], \"z\":\"\\u2028\"}",
      [&](JsonElement e) -> Result<> {
        out = compactJson(e);
        return {};
      });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(out, R"({"uuid":"a\u003cb\u003e\u0026c","n":[1,-2,2.5,true,null,{}],"z":"\u2028"})");
}

// Panel answers that used to fail as a whole: whatever an ignored member holds, a valid document
// is read.
TEST(DecodeObject, IgnoredMembersAreCheckedForSyntaxOnly) {
  // These pass the syntax check but have no exact value as a double or as Unicode text: numbers
  // beyond the range, lone surrogates and bytes that are not UTF-8. The last value nests them and
  // uses one as a member name.
  const std::string oddValues[] = {
      "1e400",
      "-1e400",
      "1e99999999999999999999",
      "1.7976931348623159e308",
      std::string(400, '9'),
      "\"\\ud800\"",
      "\"\\udfff x \\ud800\\u0041\"",
      "\"\xff\xfe\"",
      "[1e400,{\"\\ud800\":[-1e400]},\"\\udc00\"]",
  };
  for (const std::string& odd : oddValues) {
    // The odd member stands once before and once after those that are read, so it must neither
    // stop the reading of later members nor spoil earlier ones.
    for (const std::string& body : {"{\"router\":" + odd + ",\"uuid\":\"k1\",\"count\":7}",
                                    "{\"uuid\":\"k1\",\"count\":7,\"router\":" + odd + "}"}) {
      Sample s;
      auto r = decodeSample(body, s);
      ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message;
      EXPECT_EQ(s.Uuid, "k1") << body;
      EXPECT_EQ(s.Count, 7) << body;
    }
  }
}

TEST(DecodeObject, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    std::string literal;  // a JSON string literal
    std::string text;     // what it reads as
  };
  const Case cases[] = {
      {R"("\ud800")", "\uFFFD"},
      {R"("a\udc00b")", "a\uFFFDb"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\udbff\udfff\udc00")", "\U0010FFFF\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800\n")", "\uFFFD\n"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {"\"\\ud800\xff\xc3\xa9\"", "\uFFFD\uFFFD\u00e9"},
  };
  for (const Case& c : cases) {
    std::string uuid;
    std::vector<std::string> tags;
    std::string inner;
    // The same literal is read as a field, as a list item and inside a nested record, since all
    // three must give the same text.
    auto r = decodeObject(
        "{\"uuid\":" + c.literal + ",\"tags\":[" + c.literal + "],\"nested\":{\"x\":" + c.literal +
            "}}",
        {{"uuid", &uuid}, {"tags", &tags}, {"nested", JsonCustomField([&](JsonElement e) {
                                              return decodeFields(e, {{"x", &inner}});
                                            })}});
    ASSERT_TRUE(r.has_value()) << c.literal << ": " << r.error().message;
    EXPECT_EQ(uuid, c.text) << c.literal;
    EXPECT_EQ(tags, std::vector<std::string>{c.text}) << c.literal;
    EXPECT_EQ(inner, c.text) << c.literal;
  }
}

TEST(DecodeObject, NumbersBeyondDoubleRangeFailOnlyWhereRead) {
  struct Case {
    std::string body;
    std::string error;
  };
  // 1.7976931348623159e308 lies just above the largest double, and a 1 with 309 zeros is 1e309.
  // For such numbers the message says "number beyond float64 range" in place of the digits.
  // Integer and text fields still name their own type.
  const Case cases[] = {
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number beyond float64 range into Go struct field ratio of type "
       "float64"},
      {R"({"ratio":-1e400})", "of type float64"},
      {R"({"ratio":1.7976931348623159e308})", "of type float64"},
      {"{\"ratio\":1" + std::string(309, '0') + "}", "of type float64"},
      {R"({"count":1e400})",
       "number beyond float64 range into Go struct field count of type int64"},
      {R"({"max_ips":1e400})", "of type int"},
      {R"({"port":-1e400})", "of type int64"},
      {R"({"tags":["a",1e400]})", "of type string"},
      // The numbers around it still read as they are.
      {R"({"x":[1,18446744073709551616],"count":1e400})", "of type int64"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto r = decodeSample(c.body, s);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.body << " gave: " << r.error().message;
  }

  // At the edge of the range, and below it (1e-400 reads as 0), numbers are numbers.
  Sample s;
  // The largest finite double, which must be read exactly and not taken for an overflow.
  ASSERT_TRUE(decodeSample(R"({"ratio":1.7976931348623157e308})", s));
  EXPECT_EQ(s.Ratio, 1.7976931348623157e308);
  ASSERT_TRUE(decodeSample(R"({"big":1e400,"ratio":-1e-400})", s));
  // Zero of either sign passes this comparison, so the minus in -1e-400 does not matter.
  EXPECT_EQ(s.Ratio, 0.0);

  // Custom readers see which number is beyond range: each keeps its place among the others.
  std::vector<std::string> seen;
  ASSERT_TRUE(withParsedJson(
      R"([0, 1e400, 18446744073709551616, -1e400, "1e400", 7, 1e-400, 1.5, 100000000000000000000])",
      [&](JsonElement root) -> Result<> {
        // The string "1e400" is not a number and so is not out of range. 18446744073709551616
        // still fits a double, and is written with the shortest digits that identify that double,
        // as 18446744073709552000.
        for (JsonElement e : root.get_array()) {
          seen.push_back(isNumberOutOfRange(e) ? "out" : compactJson(e));
        }
        return {};
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "out", "18446744073709552000", "out", "\"1e400\"",
                                            "7", "0", "1.5", "100000000000000000000"}));
}

TEST(CompactJson, NumbersBeyondRangeStayBeyondRange) {
  std::string compact;
  auto r =
      withParsedJson(R"({"a":[1e400,-1E+999,2],"b":"\ud800"})", [&](JsonElement e) -> Result<> {
        compact = compactJson(e);
        return {};
      });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Numbers beyond the range come out as 1e999 or -1e999, whatever their digits were: valid JSON
  // that is again beyond the range when read. Only the sign is kept. The lone surrogate is now a
  // plain U+FFFD.
  EXPECT_EQ(compact, "{\"a\":[1e999,-1e999,2],\"b\":\"\uFFFD\"}");
  std::string again;
  ASSERT_TRUE(withParsedJson(compact, [&](JsonElement e) -> Result<> {
    again = compactJson(e);
    return {};
  }));
  EXPECT_EQ(again, compact);
}

TEST(DecodeTextMembers, ReadsNamedTextsOfOneObject) {
  struct Case {
    std::string text;
    bool ok;
    std::string type, payload;  // when ok
  };
  const Case cases[] = {
      {R"({"type":"info","payload":"hello"})", true, "info", "hello"},
      {R"( {"PAYLOAD":"p","Type":"t","other":[1e400,{"x":"\ud800"}]} )"
       "\n",
       true, "t", "p"},
      {R"({"payload":"a\"b\\c\/\u00e9\ud83d\ude00\ud800"})", true, "",
       "a\"b\\c/\u00e9\U0001F600\uFFFD"},
      {"{\"payload\":\"\xff ok \xc3\xa9\"}", true, "", "\uFFFD ok \u00e9"},
      {R"({"p\u0061yload":"escaped name","type":null})", true, "", "escaped name"},
      {R"({"payload":"first","payload":null})", true, "", "first"},
      {R"({"payload":"first","payload":"second"})", true, "", "second"},
      {"null", true, "", ""},
      {"{}", true, "", ""},
      {R"({"payload":5})", false, "", ""},
      {R"({"type":{},"payload":"p"})", false, "", ""},
      {R"({"payload":"p"} x)", false, "", ""},
      {R"({"payload":"p"}{})", false, "", ""},
      {R"(["payload","p"])", false, "", ""},
      {R"("payload")", false, "", ""},
      {R"({"payload":"p","x":[1 2]})", false, "", ""},
      {R"({"payload":"p","x":01})", false, "", ""},
      {"", false, "", ""},
  };
  // Shared by all calls here, so the views a call gives are read before the next call can reuse
  // it.
  std::string scratch;
  for (const Case& c : cases) {
    // New, empty views for each case, so that a member which is absent must read as empty and not
    // as the text of the case before.
    std::string_view type, payload;
    auto r = decodeTextMembers(c.text, {{"type", &type}, {"payload", &payload}}, scratch);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // After a failure the content of the views is left open, and callers should not use it.
    if (!c.ok) continue;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(payload, c.payload) << c.text;
  }

  // Plain texts are views into the text itself; decoded ones live in scratch, each whole.
  std::string line = R"({"type":"info","payload":"plain"})";
  std::string_view type, payload;
  ASSERT_TRUE(decodeTextMembers(line, {{"type", &type}, {"payload", &payload}}, scratch));
  // The pointer lies inside line, so nothing was copied. Such a view holds only while line is
  // unchanged, which is why this check comes before the next assignment to line.
  EXPECT_TRUE(payload.data() >= line.data() && payload.data() < line.data() + line.size());
  // Both texts need decoding, so both go to scratch. The payload is long enough to make a growing
  // buffer move, and the view of type must still read "info" afterwards.
  line = "{\"type\":\"\\u0069nfo\",\"payload\":\"" + std::string(300, 'x') + "\\n\xff\"}";
  ASSERT_TRUE(decodeTextMembers(line, {{"type", &type}, {"payload", &payload}}, scratch));
  EXPECT_EQ(type, "info");
  EXPECT_EQ(payload, std::string(300, 'x') + "\n\uFFFD");

  auto bad = decodeTextMembers(R"({"payload":"p"} x)", {{"payload", &payload}}, scratch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid character 'x' after top-level value");
  // The payload has the wrong type and a syntax error follows it. The syntax error is the one
  // reported, although it comes later in the text.
  bad = decodeTextMembers(R"({"payload":12,"x":[1,]})", {{"payload", &payload}}, scratch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid character ']' looking for beginning of value");
  // The same wrong type in well-formed text: now the type error is the one reported.
  bad = decodeTextMembers(R"({"payload":12})", {{"payload", &payload}}, scratch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "json: cannot unmarshal number 12 into Go struct field payload of type string");
}

// Compacting a stored payload drops only white space between tokens: numbers keep the digits they
// were written with, strings their escapes; only what a body must not carry raw is escaped.
TEST(CompactJsonText, DropsOnlyWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"[ 1 , 2.50 , 123456789012345678901234 ]", "[1,2.50,123456789012345678901234]"},
           {" 1e400 ", "1e400"},
           {"[-0.0, 1E+2, -1e-400, 18446744073709551616]",
            "[-0.0,1E+2,-1e-400,18446744073709551616]"},
           {"{ \"a b\" :\t\"x  y\\n\\u0041\\/\" }", "{\"a b\":\"x  y\\n\\u0041\\/\"}"},
           {"{\"q\": \"say \\\" , \\\\\" , \"k\" : null}",
            "{\"q\":\"say \\\" , \\\\\",\"k\":null}"},
           {"\r\n{ \"uuid\" : \"k<1>&\" }\n", "{\"uuid\":\"k\\u003c1\\u003e\\u0026\"}"},
           {"\"\xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xff\"", "\"\\u2028\\u2029 \xc3\xa9 \\ufffd\""},
           {"[ true , false , null , { } , [ ] ]", "[true,false,null,{},[]]"},
       }) {
    // Makes sure that the case itself is well-formed JSON before its compact form is judged.
    ASSERT_TRUE(firstJsonValueLength(c.in)) << c.in;
    EXPECT_EQ(compactJsonText(c.in), c.out) << c.in;
  }
}

TEST(DecodeObject, ParsersArePerThread) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread decodes texts of its own, all at the same time. The id carries the thread and n
    // the round, so a value that came from another thread's parse would be counted as a failure.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        std::string id;
        int64_t n = 0;
        std::string body =
            "{\"id\":\"t" + std::to_string(t) + "\",\"n\":" + std::to_string(i) + "}";
        auto r = decodeObject(body, {{"id", &id}, {"n", &n}});
        if (!r || id != "t" + std::to_string(t) || n != i) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The elements as the whole tree's decoding sees them (decodeObject with a list field), each
// re-rendered compact; nullopt when that decoding fails.
std::optional<std::vector<std::string>> listByTree(std::string_view text) {
  std::vector<std::string> out;
  // Items are appended, so a list that appears twice, as "USERS" and then "users", gives the items
  // of both in order. The cases with a null list hold only if null does not reach this reader,
  // which would refuse it.
  JsonCustomField list = [&out](JsonElement e) -> Result<> {
    if (e.type() != simdjson::dom::element_type::ARRAY) return fail("not a list");
    for (JsonElement item : simdjson::dom::array(e)) out.push_back(compactJson(item));
    return {};
  };
  if (!decodeObject(text, {{"users", list}})) return std::nullopt;
  return out;
}

// Builds n numbered records in one "users" list, separated by a comma, a line feed and a space.
// odd is put unchanged into the last record before its closing brace, so it has to begin with a
// comma. With n = 0 the list is empty and odd is not used.
std::string manyRecords(int n, std::string_view odd = "") {
  std::string text = R"({"users":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ",\n ";
    text += R"({"uuid":")" + std::to_string(i) + R"(","email":"user)" + std::to_string(i) +
            R"(@example.com","max_ips":3)";
    if (i == n - 1) text += odd;
    text += "}";
  }
  text += "]}";
  return text;
}

TEST(ForEachListElement, HandsOverWhatTheWholeTreeHolds) {
  // Every text the slice reader takes must give the elements the tree gives, in order; the shapes
  // of a real answer must be taken (true), the odd ones may be handed back (false).
  struct Case {
    std::string text;
    bool taken;
  };
  // The texts with 3000 records run to about 180 kB, far longer than the others, and one of them
  // has its odd values at the very end. A list name written with an escape is handed back, even
  // though the object is valid.
  const std::vector<Case> cases = {
      {R"({"users":[{"uuid":"a"},null,{"uuid":"b","x":[1,{"y":"]"}]}]})", true},
      {R"(  {"count":2, "users" : [ {"uuid":"a"} , {"uuid":"b"} ] , "more":{"users":[1]}}  tail)",
       true},
      {R"({"USERS":[{"uuid":"a"}],"Users":null,"users":[{"uuid":"b"}]})", true},
      {R"({"users":null})", true},
      {R"({"users":[]})", true},
      {R"({})", true},
      {"null", true},
      {R"({"users":[{"uuid":"r\ud800x"},{"n":1e400},"\u00e9\"",1,[],true]})", true},
      {manyRecords(3000), true},
      {manyRecords(3000, R"(,"note":"\udc00","big":-1e400)"), true},
      {R"({"us\u0065rs":[{"uuid":"a"}]})", false},
      {R"({"users":{"uuid":"a"}})", false},
      {R"({"users":"a"})", false},
      {R"([{"users":[]}])", false},
      {R"({"users":[{"uuid":"a"})", false},
      {R"({"users":[{"uuid":"a"},]})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    bool taken = forEachListElement(c.text, "users", [&got](JsonElement e) -> Result<> {
      got.push_back(compactJson(e));
      return {};
    });
    EXPECT_EQ(taken, c.taken) << c.text.substr(0, 200);
    // Elements may already have been handed over when the result is false, so got can hold a part
    // of the list and is not compared. A caller has to discard such a part before it reads the
    // text another way.
    if (!taken) continue;
    auto tree = listByTree(c.text);
    ASSERT_TRUE(tree) << c.text.substr(0, 200);
    EXPECT_EQ(got, *tree) << c.text.substr(0, 200);
  }
}

TEST(ForEachListElement, CountsFirstAndStopsAtAFailedElement) {
  const std::string text = manyRecords(3000);
  std::vector<size_t> sizes;
  int seen = 0;
  bool taken = forEachListElement(
      text, "users",
      [&seen](JsonElement) -> Result<> {
        // Refuses an element well inside the list, with 500 still to come, so that going on after
        // the failure would show in seen.
        if (++seen == 2500) return fail("refused");
        return {};
      },
      [&sizes](size_t n) { sizes.push_back(n); });
  EXPECT_FALSE(taken);
  EXPECT_EQ(seen, 2500);
  // The size was reported once and as the full 3000, although only 2500 elements were handed over:
  // it counts the whole list, not the elements delivered.
  EXPECT_EQ(sizes, std::vector<size_t>{3000});
}

}  // namespace
}  // namespace kerv
