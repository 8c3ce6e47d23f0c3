// The JSON reader's decoding rules on any text: decoding into every kind of binding, the
// first-value scanner and the compact re-rendering (which must read back, and be stable after one
// round). Every text the scanner finds valid must be read, and the tree-less reader of flat records
// must agree with the tree on what is valid and on the texts it reads.
#include "fuzz_support.h"
#include "support/json_read.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);

  auto length = firstJsonValueLength(text);
  if (length) FUZZ_CHECK(*length <= text.size());

  std::string s, nestedText;
  int64_t i64 = 0;
  int i = 0;
  bool b = false;
  double d = 0;
  Time t;
  std::vector<std::string> list;
  std::optional<int64_t> opt;
  std::vector<std::string> names;
  auto decoded =
      decodeObject(text, {{"s", &s},
                          {"S", &s},
                          {"n", &i64},
                          {"i", &i},
                          {"b", &b},
                          {"d", &d},
                          {"t", &t},
                          {"l", &list},
                          {"o", &opt},
                          {"nested", JsonCustomField([&](JsonElement e) -> Result<> {
                             return decodeFields(e, {{"name", &s}, {"list", &list}, {"when", &t}});
                           })},
                          {"items", JsonCustomField([&](JsonElement e) -> Result<> {
                             auto array = e.get_array();
                             if (array.error()) return fail("not an array");
                             for (JsonElement item : array.value()) {
                               std::string name;
                               auto ok = decodeFields(item, {{"name", &name}});
                               if (!ok) return ok;
                               names.push_back(std::move(name));
                             }
                             return {};
                           })}});
  // A value was read only when the text starts with a complete JSON value.
  if (decoded) FUZZ_CHECK(length.has_value());

  std::string compact;
  auto parsed = withParsedJson(text, [&](JsonElement e) -> Result<> {
    compact = compactJson(e);
    return {};
  });
  FUZZ_CHECK(parsed.has_value() == length.has_value());

  if (length && text.find_first_not_of(" \t\r\n", *length) == std::string_view::npos) {
    std::string scratch;
    std::string_view flatLower, flatUpper;
    auto flat = decodeTextMembers(text, {{"s", &flatLower}, {"S", &flatUpper}}, scratch);
    std::string lower, upper;
    auto tree = decodeObject(text, {{"s", &lower}, {"S", &upper}});
    FUZZ_CHECK(flat.has_value() == tree.has_value());
    if (flat) FUZZ_CHECK(flatLower == lower && flatUpper == upper);
  }
  if (parsed) {
    std::string again;
    auto reparsed = withParsedJson(compact, [&](JsonElement e) -> Result<> {
      again = compactJson(e);
      return {};
    });
    FUZZ_CHECK(reparsed.has_value());
    // The first rendering may normalise (-0.0 is written "-0", which reads back as the integer 0);
    // from then on the text must be stable.
    std::string third;
    FUZZ_CHECK(withParsedJson(again, [&](JsonElement e) -> Result<> {
                 third = compactJson(e);
                 return {};
               }).has_value());
    FUZZ_CHECK(third == again);
  }
  return 0;
}
