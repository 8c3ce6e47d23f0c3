#include "support/json_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kerv {
namespace {

// A record with one field of every kind the decoder supports.
struct Sample {
  std::string Uuid;
  int64_t Count = 0;
  int MaxIps = 0;
  bool Active = false;
  double Ratio = 0;
  Time ExpiresAt;
  std::vector<std::string> Tags;
  std::optional<int64_t> Port;
};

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
    size_t length;
  };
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
  };
  for (const Case& c : cases) {
    auto n = firstJsonValueLength(c.text);
    ASSERT_FALSE(n.has_value()) << c.text;
    EXPECT_EQ(n.error().message, c.error) << c.text;
  }
}

TEST(DecodeObject, AcceptsBodiesUnderTheReadingRules) {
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
  EXPECT_EQ(s.ExpiresAt.UnixSeconds, makeUTC(2025, 3, 1, 7, 20, 30).UnixSeconds);
  EXPECT_EQ(s.ExpiresAt.Nanos, 500000000);
  EXPECT_EQ(s.ExpiresAt.OffsetSeconds, 3 * 3600);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(s.Port, 443);
}

TEST(DecodeObject, NullAndAbsentMembersLeaveFieldsAlone) {
  for (const char* body : {"null", "{}",
                           R"({"uuid":null,"count":null,"expires_at":null,)"
                           R"("tags":null,"port":null,"is_active":null})"}) {
    Sample s;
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
  auto r =
      decodeObject(R"({"ID":"a","id":"b","Id":"c","ID":"d"})", {{"id", &lower}, {"ID", &upper}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // "Id" has no exact match and folds onto the first binding; "ID" twice goes to its own field.
  EXPECT_EQ(lower, "c");
  EXPECT_EQ(upper, "d");

  std::string uuid;
  ASSERT_TRUE(decodeObject(R"({"uuid":"first","UUID":"second"})", {{"uuid", &uuid}}));
  EXPECT_EQ(uuid, "second");
}

TEST(DecodeObject, RejectsWrongTypesAndNonObjects) {
  struct Case {
    std::string body;
    std::string error;  // a part of the message that must appear
  };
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
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.body << " gave: " << r.error().message;
  }
}

TEST(DecodeObject, InvalidUtf8InStringsBecomesReplacementCharacters) {
  std::string s;
  ASSERT_TRUE(
      decodeObject("{\"s\":\"a\xff"
                   "b\xed\xa0\x80"
                   "c\xc3\xa9\"}",
                   {{"s", &s}}));
  EXPECT_EQ(s, "a\uFFFDb\uFFFD\uFFFD\uFFFDc\u00e9");
}

TEST(DecodeObject, BoundaryIntegersFit) {
  int64_t big = 0;
  int small = 0;
  ASSERT_TRUE(
      decodeObject(R"({"a":-9223372036854775808,"b":2147483647})", {{"a", &big}, {"b", &small}}));
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_EQ(small, 2147483647);
}

TEST(DecodeObject, IntegersBeyond64BitsReadAsNumbers) {
  // JSON allows them and our writer produces them for large doubles; an ignored member must not
  // fail the object, a field that cannot hold one reports the wrong type, and compacting reads back.
  std::string name;
  int64_t count = 0;
  ASSERT_TRUE(decodeObject(R"({"n":"x","big":100000000000000000000,"neg":-9223372036854775809,)"
                           R"("s":"123456789012345678901234"})",
                           {{"n", &name}, {"s", &name}}));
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
  EXPECT_EQ(compact, "[18446744073709551615,100000000000000000000,100000000000000000000]");
  std::string again;
  ASSERT_TRUE(withParsedJson(compact, [&](JsonElement e) -> Result<> {
    again = compactJson(e);
    return {};
  }));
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
          Target t;
          auto d = decodeFields(e, {{"ip", &t.Ip}, {"port", &t.Port}});
          if (!d) return d;
          donor = t;
          return {};
        })},
       {"users", JsonCustomField([&](JsonElement e) -> Result<> {
          if (!e.is_array()) return fail("users is not an array");
          for (JsonElement u : e.get_array()) {
            std::string text = compactJson(u);
            std::string id;
            auto d = decodeObject(text, {{"uuid", &id}});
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

TEST(DecodeObject, ParsersArePerThread) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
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

}  // namespace
}  // namespace kerv
