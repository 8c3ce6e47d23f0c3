// JSON reading on simdjson with the agent's decoding rules, shared by request bodies, panel
// answers, the sing-box file and log lines:
//  - every syntactically valid JSON value is read: members that no field takes are checked for
//    syntax only, whatever strings and numbers they hold;
//  - only the first JSON value of the text is read; whatever follows it is ignored (log lines:
//    only white space may follow);
//  - member names match the record's names without regard to ASCII letter case (an exact match
//    wins over a case-insensitive one); members the record does not have are ignored;
//  - a missing member or a JSON null leaves the field as it was (empty);
//  - a value of the wrong type fails the whole decode: a string for a number, a fraction or an
//    out-of-range number for an integer, a number beyond double range (1e400) for any number, a
//    time that is not an RFC 3339 string, a non-object for a nested record;
//  - the literal null as the whole text decodes to an empty record; an empty text, a text that is
//    not JSON, or a top-level value that is not an object fails;
//  - a null element of a list of strings is an empty string; bytes that are not valid UTF-8 inside
//    strings, and \u escapes of lone UTF-16 surrogates, read as U+FFFD.
// Error texts: "EOF" (empty text), "unexpected EOF" (cut short), "invalid character 'x' looking
// for beginning of value" and the like (not JSON), "json: cannot unmarshal string into Go struct
// field count of type int64" (wrong type), parseRFC3339's error for a bad time.
// Decoders describe a record as a list of FieldBindings:
//   CreateUserRequest r;
//   auto ok = decodeObject(body, {{"uuid", &r.UUID}, {"expires_at", &r.ExpiresAt}});
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/timefmt.h"

namespace kerv {

using JsonElement = simdjson::dom::element;

// A nested value handled by the caller (nested records, lists of records, raw values). Called only
// when the member is present and not null.
using JsonCustomField = std::function<Result<>(JsonElement)>;

struct FieldBinding {
  std::string_view name;
  std::variant<std::string*, int64_t*, int*, bool*, double*, Time*, std::vector<std::string>*,
               std::optional<int64_t>*, JsonCustomField>
      target;
};

// Decodes the members of obj (which must be a JSON object, else an error) into the bindings.
Result<> decodeFields(JsonElement obj, std::initializer_list<FieldBinding> fields);

// Parses the first JSON value of text and decodes it as an object into the bindings (null: nothing
// set, success). The parser is thread-local and reused.
Result<> decodeObject(std::string_view text, std::initializer_list<FieldBinding> fields);

// Parses the first JSON value of text and hands it to fn (for answers whose top level needs custom
// handling). The element is valid only during the call.
Result<> withParsedJson(std::string_view text, const std::function<Result<>(JsonElement)>& fn);

// Hands each element of the list held by the member name of the object that is text's first JSON
// value to onElement, in order, without a tree of the whole text: the text is checked by the
// grammar, then the list is parsed a slice of elements (some tens of kilobytes) at a time, so a
// list of any length costs the memory of one slice. Every member whose name matches name without
// regard to ASCII case is read, in order; null members are skipped, as a null text is. onSize, when
// given, hears each list's element count before its first element. Returns false, having handed
// over part of the elements or none, when the answer needs the whole tree: the text is not JSON,
// its value is neither an object nor null, a member name is written with escapes, a matching member
// is neither a list nor null, or onElement fails. The caller then decodes the whole text
// (decodeObject), which gives the exact error. For large answers whose bulk is one list of records
// (the panel's keys).
bool forEachListElement(std::string_view text, std::string_view name,
                        const std::function<Result<>(JsonElement)>& onElement,
                        const std::function<void(size_t)>& onSize = {});
// The length of the first JSON value in text, leading white space included; an error when the text
// holds no complete value. Syntax only: 1e400 and "\ud800" are values. For callers that need the
// whole text to be one value (the sing-box file, stored payloads).
Result<size_t> firstJsonValueLength(std::string_view text);

// Re-renders a parsed value as compact JSON (keys kept in their order), for embedding stored
// payloads. A number beyond double range is written as 1e999 (or -1e999), which reads back as one.
std::string compactJson(JsonElement e);

// The text of one valid JSON value (check it first: firstJsonValueLength, withParsedJson) with the
// white space between its tokens dropped. Number texts pass through as written (2.50, 1e400,
// 123456789012345678901234 keep every digit), and strings keep their escapes as written; only the
// characters a body must not carry raw are escaped: <, >, & as \u003c, \u003e, \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, a byte that is not valid UTF-8 as \ufffd.
std::string compactJsonText(std::string_view text);

// Whether e is a number beyond double range (1e400, -1e400). Such a number stays in the tree so
// that a member nobody reads cannot fail the document; it reads as an infinite double, and code
// that reads numbers from elements itself must refuse it, as the bindings do.
bool isNumberOutOfRange(JsonElement e);

// Whether a and b are equal but for ASCII letter case: how member names match field names.
bool asciiEqualFold(std::string_view a, std::string_view b);

// A text member of a flat record, read by decodeTextMembers.
struct TextMemberBinding {
  std::string_view name;
  std::string_view* target;
};

// Reads the named text members of the object that is the whole of text (white space around it
// allowed) without building a tree, for small hot records such as log lines. Every byte of text is
// checked by the rules above; members not named are checked for syntax only. A view points into
// text where the member needs no decoding, else into scratch (overwritten by every call); a member
// that is null or missing leaves its view as it was. Fails on anything decodeObject refuses, on a
// non-text value of a named member and on text after the value ("invalid character 'x' after
// top-level value"); the views may then hold texts read before the failure was found.
Result<> decodeTextMembers(std::string_view text, std::initializer_list<TextMemberBinding> fields,
                           std::string& scratch);

}  // namespace kerv
